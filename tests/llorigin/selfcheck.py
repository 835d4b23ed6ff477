#!/usr/bin/env python3
"""The LL-HLS origin checked on its own, as a player would see it: its
playlist's tags, a blocking reload and a hinted part held until they exist,
parts that make up their segment, and the refusals of directives it cannot
serve. Starts llorigin.py on a free loopback port for the whole run.

  selfcheck.py [--ffmpeg PATH] [--ffprobe PATH]
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = {"ffmpeg": "ffmpeg", "ffprobe": "ffprobe"}
ORIGIN = {}
# Every socket wait is bounded; a held request is held at most three target
# durations (3 s here).
SOCKET_SECONDS = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(path):
    """(status, headers, body) of GET path from the origin."""
    try:
        with urllib.request.urlopen(ORIGIN["base"] + path, timeout=SOCKET_SECONDS) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def playlist(query=""):
    status, _, body = get("/ll/index.m3u8" + query)
    return status, body.decode()


def tag_attributes(line):
    return dict(re.findall(r'([A-Z-]+)=("[^"]*"|[^,]*)', line.split(":", 1)[1]))


def parse(text):
    """The playlist as records: target, part target, hold-back, segments
    (msn, duration, [parts]), parts after the last segment, the hint."""
    lines = text.splitlines()
    out = {"tags": [l.split(":")[0] for l in lines], "segments": [], "trailing": [], "hint": None}
    msn = None
    parts = []
    for line in lines:
        if line.startswith("#EXT-X-TARGETDURATION:"):
            out["target"] = int(line.split(":")[1])
        elif line.startswith("#EXT-X-PART-INF:"):
            out["part_target"] = float(tag_attributes(line)["PART-TARGET"])
        elif line.startswith("#EXT-X-SERVER-CONTROL:"):
            out["control"] = tag_attributes(line)
        elif line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            msn = int(line.split(":")[1])
        elif line.startswith("#EXT-X-PART:"):
            a = tag_attributes(line)
            parts.append((a["URI"].strip('"'), float(a["DURATION"]), a.get("INDEPENDENT") == "YES"))
        elif line.startswith("#EXTINF:"):
            duration = float(line.split(":")[1].rstrip(","))
        elif line.startswith("#EXT-X-PRELOAD-HINT:"):
            a = tag_attributes(line)
            out["hint"] = (a["TYPE"], a["URI"].strip('"'))
        elif line and not line.startswith("#"):
            out["segments"].append((msn, line, duration, parts))
            msn += 1
            parts = []
    out["trailing"] = parts
    out["next_msn"] = msn
    return out


def hinted(p):
    """(msn, part) the hint names."""
    m = re.fullmatch(r"seg(\d+)_(\d+)\.m4s", p["hint"][1])
    return int(m.group(1)), int(m.group(2))


def probe(data):
    """The codecs ffprobe finds in data."""
    with tempfile.NamedTemporaryFile(suffix=".mp4") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            [TOOLS["ffprobe"], "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", f.name],
            capture_output=True, text=True, timeout=SOCKET_SECONDS)
    return sorted(out.stdout.split())


def setUpModule():
    port = free_port()
    ORIGIN["log"] = tempfile.NamedTemporaryFile(prefix="llorigin-", suffix=".log", delete=False).name
    ORIGIN["process"] = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "llorigin.py"), "--port", str(port), "--log", ORIGIN["log"],
         "--ffmpeg", TOOLS["ffmpeg"]],
        stdout=subprocess.PIPE, text=True)
    ORIGIN["base"] = f"http://127.0.0.1:{port}"
    try:
        line = ORIGIN["process"].stdout.readline()
        if line.strip() != "llorigin: ready":
            raise RuntimeError(f"the origin did not start: {line!r}")
        # Three whole segments, so the window has parts behind and ahead;
        # polled, so that the checks of holding below say if it fails.
        for _ in range(80):
            if len(parse(playlist()[1])["segments"]) >= 3:
                break
            time.sleep(0.25)
        else:
            raise RuntimeError("the origin made no three segments in 20 s")
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    ORIGIN["process"].terminate()
    ORIGIN["process"].wait(SOCKET_SECONDS)
    os.unlink(ORIGIN["log"])


class Playlist(unittest.TestCase):
    def test_tags_of_a_low_latency_playlist(self):
        status, text = playlist()
        self.assertEqual(status, 200)
        p = parse(text)
        for tag in ("#EXTM3U", "#EXT-X-MAP", "#EXT-X-PART-INF", "#EXT-X-SERVER-CONTROL", "#EXT-X-PRELOAD-HINT"):
            self.assertIn(tag, p["tags"])
        self.assertEqual(p["control"]["CAN-BLOCK-RELOAD"], "YES")
        self.assertGreaterEqual(float(p["control"]["PART-HOLD-BACK"]), 3 * p["part_target"])
        self.assertEqual(p["hint"][0], "PART")
        self.assertGreaterEqual(len(p["segments"]), 3)
        for msn, uri, duration, parts in p["segments"]:
            self.assertEqual(uri, f"seg{msn}.m4s")
            self.assertLessEqual(round(duration), p["target"])
            for part_uri, part_duration, _ in parts:
                self.assertLessEqual(part_duration, p["part_target"] + 0.001, part_uri)
            if parts:
                self.assertEqual([u for u, _, _ in parts], [f"seg{msn}_{i}.m4s" for i in range(len(parts))])
                self.assertTrue(parts[0][2], f"the first part of {uri} is independent")
                self.assertAlmostEqual(sum(d for _, d, _ in parts), duration, delta=0.002)

    def test_segment_is_its_parts_and_plays(self):
        p = parse(playlist()[1])
        msn, uri, _, parts = next(s for s in p["segments"] if s[3])
        status, _, whole = get("/ll/" + uri)
        self.assertEqual(status, 200)
        self.assertEqual(whole, b"".join(get("/ll/" + u)[2] for u, _, _ in parts))
        status, headers, init = get("/ll/init.mp4")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "video/mp4")
        self.assertEqual(probe(init + whole), ["aac", "h264"])


class Held(unittest.TestCase):
    def test_blocking_reload_is_answered_with_the_part_it_waits_for(self):
        text = playlist()[1]
        msn, part = hinted(parse(text))
        self.assertNotIn(f"seg{msn}_{part}.m4s", text.split("#EXT-X-PRELOAD-HINT")[0])
        status, text = playlist(f"?_HLS_msn={msn}&_HLS_part={part}")
        self.assertEqual(status, 200)
        self.assertIn(f'URI="seg{msn}_{part}.m4s"', text.split("#EXT-X-PRELOAD-HINT")[0])

    def test_blocking_reload_for_a_segment_is_answered_once_it_is_listed(self):
        msn = parse(playlist()[1])["next_msn"]
        status, text = playlist(f"?_HLS_msn={msn}")
        self.assertEqual(status, 200)
        self.assertIn(f"\nseg{msn}.m4s\n", text)

    def test_part_index_past_the_segment_waits_for_the_next_segment(self):
        p = parse(playlist()[1])
        msn = p["next_msn"]
        status, text = playlist(f"?_HLS_msn={msn}&_HLS_part=99")
        self.assertEqual(status, 200)
        self.assertIn(f'URI="seg{msn + 1}_0.m4s"', text)

    def test_hinted_part_is_held_and_answered_whole(self):
        p = parse(playlist()[1])
        msn, part = hinted(p)
        status, _, body = get(f"/ll/seg{msn}_{part}.m4s")
        self.assertEqual(status, 200)
        self.assertEqual(body[4:8], b"moof")
        listed = parse(playlist(f"?_HLS_msn={msn}&_HLS_part={part}")[1])
        uris = [u for s in listed["segments"] for u, _, _ in s[3]] + [u for u, _, _ in listed["trailing"]]
        self.assertIn(f"seg{msn}_{part}.m4s", uris)
        self.assertEqual(get(f"/ll/seg{msn}_{part}.m4s")[2], body)


class Refused(unittest.TestCase):
    def test_directives_it_cannot_serve(self):
        last = parse(playlist()[1])["next_msn"]
        cases = [
            # query, status
            (f"?_HLS_msn={last + 3}", 400),
            (f"?_HLS_msn={last + 3}&_HLS_part=0", 400),
            ("?_HLS_part=1", 400),
            ("?_HLS_msn=x", 400),
            (f"?_HLS_msn={last - 1}&_HLS_part=0", 200),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                self.assertEqual(playlist(query)[0], expected)

    def test_gone_and_unknown_names(self):
        p = parse(playlist()[1])
        first = p["segments"][0][0]
        for path in (f"/ll/seg{first - 100}.m4s", f"/ll/seg{p['next_msn'] + 5}_0.m4s", "/ll/other.m3u8",
                     "/elsewhere/index.m3u8"):
            with self.subTest(path=path):
                self.assertEqual(get(path)[0], 404)


if __name__ == "__main__":
    argv = [sys.argv[0]]
    args = iter(sys.argv[1:])
    for arg in args:
        if arg in ("--ffmpeg", "--ffprobe"):
            TOOLS[arg[2:]] = next(args)
        else:
            argv.append(arg)
    unittest.main(argv=argv, verbosity=2)
