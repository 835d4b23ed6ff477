// Opens the player page in headless Chromium and waits until the video has
// played ADVANCE seconds past the first position it reached, with no error
// from hls.js (with --fatal-only: no fatal one; hls.js recovers from the
// others by itself). Prints one JSON line with what it saw; exits 0 on success.
// Where the page reports the player's live latency (window.playerLatency),
// the line has its median ("latency", seconds) over the samples taken once
// the video has played SETTLE seconds, and their number ("samples").
// With --trace FILE, each look at the page appends a line to FILE as it is
// taken: the Unix time in milliseconds, the position and the seconds
// buffered ahead of it (window.playerBuffer), so that a test can act on the
// player's state while it plays.
// Where the page reports the player's bandwidth estimate
// (window.playerBandwidth, bit/s), the line has its last one ("bandwidth").
//
//   node play.mjs URL [--advance SECONDS] [--timeout SECONDS] [--fatal-only]
//                 [--settle SECONDS] [--trace FILE]
//
// The browser is the system Chromium: ORVANE_CHROMIUM, or chromium on PATH.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}

function findChromium() {
  if (process.env.ORVANE_CHROMIUM) return process.env.ORVANE_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('no chromium on PATH; set ORVANE_CHROMIUM');
}

const url = process.argv[2];
const advance = option('--advance', 8);
const timeout = option('--timeout', 60);
const settle = option('--settle', 5);
const fatalOnly = process.argv.includes('--fatal-only');
const traceAt = process.argv.indexOf('--trace');
const trace = traceAt > 0 ? process.argv[traceAt + 1] : null;
const failing = (errors) => (fatalOnly ? errors.filter((e) => e.fatal) : errors);
if (!url) {
  console.error('usage: node play.mjs URL [--advance SECONDS] [--timeout SECONDS] [--fatal-only] [--settle SECONDS] [--trace FILE]');
  process.exit(2);
}

const profile = mkdtempSync(join(tmpdir(), 'orvane-chromium-'));
const result = { url, first: null, last: null, advanced: 0, latency: null, samples: 0, errors: [], pageErrors: [] };
const latencies = [];
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const page = await context.newPage();
  page.on('pageerror', (error) => result.pageErrors.push(String(error)));
  await page.goto(url, { timeout: timeout * 1000 });

  const deadline = Date.now() + timeout * 1000;
  while (Date.now() < deadline) {
    const seen = await page.evaluate(() => ({
      time: document.getElementById('video').currentTime,
      errors: window.playerErrors || null,
      latency: window.playerLatency ? window.playerLatency() : null,
      buffer: window.playerBuffer ? window.playerBuffer() : null,
      bandwidth: window.playerBandwidth ? window.playerBandwidth() : null,
    }));
    if (trace) appendFileSync(trace, `${Date.now()} ${seen.time.toFixed(3)} ${(seen.buffer ?? 0).toFixed(3)}\n`);
    if (seen.errors === null) {
      result.pageErrors.push('the page set no playerErrors: hls.js did not load');
      break;
    }
    result.errors = seen.errors;
    if (typeof seen.bandwidth === 'number') result.bandwidth = seen.bandwidth;
    if (failing(seen.errors).length > 0 || result.pageErrors.length > 0) break;
    if (seen.time > 0 && result.first === null) result.first = seen.time;
    result.last = seen.time;
    if (result.first !== null) result.advanced = seen.time - result.first;
    if (result.advanced >= settle && typeof seen.latency === 'number') latencies.push(seen.latency);
    if (result.advanced >= advance) break;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
} catch (error) {
  result.pageErrors.push(String(error));
} finally {
  if (context) await context.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
}

if (latencies.length > 0) {
  latencies.sort((a, b) => a - b);
  result.latency = Number(latencies[Math.floor(latencies.length / 2)].toFixed(3));
  result.samples = latencies.length;
}
result.ok = result.advanced >= advance && failing(result.errors).length === 0 && result.pageErrors.length === 0;
console.log(JSON.stringify(result));
process.exit(result.ok ? 0 : 1);
