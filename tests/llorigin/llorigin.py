#!/usr/bin/env python3
"""A small Low-Latency HLS origin for the tests, the benchmarks and the demo.

ffmpeg encodes a test picture and a tone into fragmented MP4 on a pipe, one
moof+mdat fragment per part (a quarter of a second by default); this server
cuts that stream at its boxes into the init section and parts, groups the
parts into segments (a new segment opens at the first independent part once
the segment in progress is long enough) and publishes it live. ffmpeg runs
as fast as it can, up to a few segments ahead, and each part comes out when
the clock reaches its end: an encoder starved of the CPU for a moment does
not stall the stream (players react to a stalled live edge in ways of their
own, which would pass for the edge's doing).

  /PATH/index.m3u8      the media playlist: EXT-X-MAP, the segments of the
                        window, the parts of the last three target durations,
                        EXT-X-PRELOAD-HINT for the next part; held while the
                        request's _HLS_msn/_HLS_part are not there yet
  /PATH/init.mp4        the init section (ftyp+moov)
  /PATH/segM.m4s        segment M, whole (held while it is being written)
  /PATH/segM_P.m4s      part P of segment M (held while it is hinted or
                        about to be)

A blocking reload whose _HLS_msn is more than two segments past the last one
is answered 400, as is _HLS_part without _HLS_msn; a request held past three
target durations is answered 503 (which does not happen while ffmpeg runs).
Every request is logged as Apache's "%h %t \"%r\" %>s %b \"%{User-Agent}i\""
to --log, so the tests count what the origin was asked the way they do with
Apache, and tell an edge's requests from a player's.

  llorigin.py --port N [--path /ll] [--segment 1] [--part 0.25] [--log FILE]
              [--window 6] [--part-hold-back SECONDS] [--ffmpeg ffmpeg]

Python's standard library only; loopback only unless --address says
otherwise. Prints "llorigin: ready" on stdout once the first segment is out.
"""

import argparse
import datetime
import http.server
import os
import signal
import socketserver
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

# A part that the stream will have within this many segments of its newest
# one is held for; anything further is unknown (404).
HOLD_AHEAD_SEGMENTS = 1
# Segments kept after they leave the playlist, for late readers.
KEPT_BEHIND = 6
# Directives further ahead than this many segments are refused (400).
ADVANCE_LIMIT = 2
# Seconds of parts read from ffmpeg before the clock lets them out.
ENCODED_AHEAD = 3.0


# --- the stream: init section, segments of parts ----------------------------

def new_stream(args):
    return {
        "lock": threading.Condition(),
        "init": None,
        # msn -> {"parts": [bytes], "durations": [s], "independent": [bool],
        #         "complete": bool, "start": wall-clock seconds}
        "segments": {},
        "first": None,  # msn of the first segment kept
        "last": None,  # msn of the segment in progress
        "ended": False,
        "segment": args.segment,
        "part": args.part,
        "window": args.window,
        "target": max(1, int(args.segment + 0.999)),
        "part_hold_back": args.part_hold_back or 4 * args.part,
        "timescale": {},  # track id -> timescale
        "video": None,  # track id of the video track
        "trex_flags": {},  # track id -> default sample flags from moov
        "clock": None,  # wall clock at media time 0
    }


def boxes(data, offset=0, end=None):
    """(type, payload start, box end) of each box in data[offset:end]."""
    end = len(data) if end is None else end
    while offset + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, offset)
        header = 8
        if size == 1:
            size = struct.unpack_from(">Q", data, offset + 8)[0]
            header = 16
        if size < header or offset + size > end:
            return
        yield kind, offset + header, offset + size
        offset += size


def child(data, start, end, path):
    """The payload (start, end) of the box at path below data[start:end]."""
    for kind, s, e in boxes(data, start, end):
        if kind == path[0]:
            return (s, e) if len(path) == 1 else child(data, s, e, path[1:])
    return None


def read_moov(stream, moov):
    """Track timescales, the video track and trex default flags."""
    for kind, s, e in boxes(moov):
        if kind == b"trak":
            tkhd = child(moov, s, e, [b"tkhd"])
            mdhd = child(moov, s, e, [b"mdia", b"mdhd"])
            hdlr = child(moov, s, e, [b"mdia", b"hdlr"])
            if not (tkhd and mdhd and hdlr):
                continue
            version = moov[tkhd[0]]
            track = struct.unpack_from(">I", moov, tkhd[0] + (20 if version == 1 else 12))[0]
            version = moov[mdhd[0]]
            scale = struct.unpack_from(">I", moov, mdhd[0] + (20 if version == 1 else 12))[0]
            stream["timescale"][track] = scale
            if moov[hdlr[0] + 8 : hdlr[0] + 12] == b"vide" and stream["video"] is None:
                stream["video"] = track
        elif kind == b"mvex":
            for k, ts, te in boxes(moov, s, e):
                if k == b"trex":
                    track, _, _, _, flags = struct.unpack_from(">IIIII", moov, ts + 4)
                    stream["trex_flags"][track] = flags


def read_moof(stream, moof):
    """(video duration in seconds, video starts with a sync sample, media
    time of its first sample in seconds) of one fragment."""
    for kind, s, e in boxes(moof):
        if kind != b"traf":
            continue
        tfhd = child(moof, s, e, [b"tfhd"])
        if not tfhd:
            continue
        tf_flags = struct.unpack_from(">I", moof, tfhd[0])[0] & 0xFFFFFF
        track = struct.unpack_from(">I", moof, tfhd[0] + 4)[0]
        if track != stream["video"]:
            continue
        at = tfhd[0] + 8
        if tf_flags & 0x01:
            at += 8
        if tf_flags & 0x02:
            at += 4
        default_duration = default_flags = None
        if tf_flags & 0x08:
            default_duration = struct.unpack_from(">I", moof, at)[0]
            at += 4
        if tf_flags & 0x10:
            at += 4
        if tf_flags & 0x20:
            default_flags = struct.unpack_from(">I", moof, at)[0]
        if default_flags is None:
            default_flags = stream["trex_flags"].get(track, 0)
        base = 0
        tfdt = child(moof, s, e, [b"tfdt"])
        if tfdt:
            if moof[tfdt[0]] == 1:
                base = struct.unpack_from(">Q", moof, tfdt[0] + 4)[0]
            else:
                base = struct.unpack_from(">I", moof, tfdt[0] + 4)[0]
        duration = 0
        first_flags = None
        for k, ts, te in boxes(moof, s, e):
            if k != b"trun":
                continue
            tr_flags = struct.unpack_from(">I", moof, ts)[0] & 0xFFFFFF
            count = struct.unpack_from(">I", moof, ts + 4)[0]
            at = ts + 8
            if tr_flags & 0x01:
                at += 4
            run_first = None
            if tr_flags & 0x04:
                run_first = struct.unpack_from(">I", moof, at)[0]
                at += 4
            for i in range(count):
                d = default_duration or 0
                f = default_flags
                if tr_flags & 0x100:
                    d = struct.unpack_from(">I", moof, at)[0]
                    at += 4
                if tr_flags & 0x200:
                    at += 4
                if tr_flags & 0x400:
                    f = struct.unpack_from(">I", moof, at)[0]
                    at += 4
                if tr_flags & 0x800:
                    at += 4
                if i == 0 and run_first is not None:
                    f = run_first
                if first_flags is None:
                    first_flags = f
                duration += d
        scale = stream["timescale"].get(track) or 1
        sync = first_flags is not None and not (first_flags & 0x00010000)
        return duration / scale, sync, base / scale
    return 0.0, False, 0.0


def add_part(stream, data, duration, independent, media_time):
    """Appends one part: to the segment in progress, or as the first part of a
    new segment when it is independent and the one in progress is long
    enough. Called with the lock held."""
    segments = stream["segments"]
    current = segments.get(stream["last"]) if stream["last"] is not None else None
    if current is not None and current["complete"]:
        current = None
    if current is None:
        # The stream opens on an independent part of the usual length: the
        # encoder's first fragment is longer than the part target.
        if stream["last"] is None and (not independent or duration > stream["part"] + 0.001):
            return
        # Numbers from the clock's seconds: a restarted origin never reuses a
        # name that an edge has mirrored before.
        msn = int(time.time()) if stream["last"] is None else stream["last"] + 1
        current = {
            "parts": [],
            "durations": [],
            "independent": [],
            "complete": False,
            "start": stream["clock"] + media_time,
        }
        segments[msn] = current
        stream["last"] = msn
        if stream["first"] is None:
            stream["first"] = msn
        while stream["first"] < msn - stream["window"] - KEPT_BEHIND:
            segments.pop(stream["first"], None)
            stream["first"] += 1
    current["parts"].append(data)
    current["durations"].append(duration)
    current["independent"].append(independent)
    # A segment ends once it is long enough: the key frames come every
    # segment, so the next part opens the next segment, and the playlist
    # lists the segment as soon as its last part is out.
    if sum(current["durations"]) >= stream["segment"] - 0.001:
        current["complete"] = True
    stream["lock"].notify_all()


def publish(stream, ahead):
    """Moves each part read ahead into the stream once the clock reaches the
    part's end, until the reader is done."""
    while True:
        with ahead["lock"]:
            while not ahead["parts"] and not ahead["done"]:
                ahead["lock"].wait()
            if not ahead["parts"]:
                break
            data, duration, independent, media_time = ahead["parts"][0]
        with stream["lock"]:
            if stream["clock"] is None:
                stream["clock"] = time.time() - duration - media_time
            due = stream["clock"] + media_time + duration
        wait = due - time.time()
        if wait > 0:
            time.sleep(wait)
        with stream["lock"]:
            add_part(stream, data, duration, independent, media_time)
        with ahead["lock"]:
            ahead["parts"].pop(0)
            ahead["lock"].notify_all()
    with stream["lock"]:
        stream["ended"] = True
        stream["lock"].notify_all()


def produce(stream, pipe):
    """Reads ffmpeg's fragmented MP4 from pipe until it ends, keeping at most
    ENCODED_AHEAD seconds of parts that the clock has not let out yet."""
    ahead = {"lock": threading.Condition(), "parts": [], "done": False}
    publisher = threading.Thread(target=publish, args=(stream, ahead), daemon=True)
    publisher.start()
    buffered = b""
    head = []  # ftyp, moov
    moof = None
    while True:
        chunk = pipe.read1(1 << 16) if hasattr(pipe, "read1") else pipe.read(1 << 16)
        if not chunk:
            break
        buffered += chunk
        offset = 0
        for kind, s, e in boxes(buffered):
            box = buffered[offset:e]
            offset = e
            if kind in (b"ftyp", b"moov"):
                head.append(box)
                if kind == b"moov":
                    with stream["lock"]:
                        read_moov(stream, buffered[s:e])
                        stream["init"] = b"".join(head)
                        stream["lock"].notify_all()
            elif kind == b"moof":
                moof = (box, buffered[s:e])
            elif kind == b"mdat" and moof is not None:
                duration, independent, media_time = read_moof(stream, moof[1])
                with ahead["lock"]:
                    while sum(p[1] for p in ahead["parts"]) >= ENCODED_AHEAD:
                        ahead["lock"].wait()
                    ahead["parts"].append((moof[0] + box, duration, independent, media_time))
                    ahead["lock"].notify_all()
                moof = None
        buffered = buffered[offset:]
    with ahead["lock"]:
        ahead["done"] = True
        ahead["lock"].notify_all()
    publisher.join()


def ffmpeg_command(args):
    rate = 24
    gop = int(round(rate * args.segment))
    return [
        args.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin",
        "-f", "lavfi", "-i", f"testsrc=size=640x360:rate={rate}",
        "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
        "-c:v", "libx264", "-profile:v", "baseline", "-level", "3.0", "-pix_fmt", "yuv420p",
        "-preset", "veryfast", "-tune", "zerolatency",
        "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
        "-c:a", "aac", "-b:a", "96k", "-ac", "2",
        "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
        "-frag_duration", str(int(args.part * 1_000_000)),
        "pipe:1",
    ]


# --- what is there: predicates and the playlist -----------------------------

def has(stream, msn, part):
    """Whether the playlist holds segment msn whole (part None) or its part
    part; a part index past the segment's last part stands for the next
    segment's first. Called with the lock held."""
    segments = stream["segments"]
    if stream["last"] is None:
        return False
    if part is None:
        return msn < stream["last"] or (msn == stream["last"] and segments[msn]["complete"])
    if msn < stream["last"]:
        return True
    return msn == stream["last"] and len(segments[msn]["parts"]) > part


def hint(stream):
    """(msn, part) of the next part, the one the playlist hints."""
    last = stream["last"]
    current = stream["segments"][last]
    if current["complete"]:
        return last + 1, 0
    return last, len(current["parts"])


def part_name(msn, part):
    return f"seg{msn}_{part}.m4s"


def render(stream):
    """The media playlist now. Called with the lock held."""
    segments = stream["segments"]
    last = stream["last"]
    first = max(stream["first"], last - stream["window"])
    lines = [
        "#EXTM3U",
        "#EXT-X-VERSION:9",
        f"#EXT-X-TARGETDURATION:{stream['target']}",
        f"#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK={stream['part_hold_back']:.3f}",
        f"#EXT-X-PART-INF:PART-TARGET={stream['part']:.3f}",
        f"#EXT-X-MEDIA-SEQUENCE:{first}",
        '#EXT-X-MAP:URI="init.mp4"',
    ]
    # Parts of the last three target durations, as clients are told to expect.
    with_parts = last
    from_end = 0.0
    for msn in range(last, first - 1, -1):
        from_end += sum(segments[msn]["durations"])
        with_parts = msn
        if from_end > 3 * stream["target"]:
            break
    for msn in range(first, last + 1):
        segment = segments[msn]
        if msn == first or msn == with_parts:
            stamp = datetime.datetime.fromtimestamp(segment["start"], datetime.timezone.utc)
            lines.append("#EXT-X-PROGRAM-DATE-TIME:" + stamp.isoformat(timespec="milliseconds").replace("+00:00", "Z"))
        if msn >= with_parts:
            for p, d in enumerate(segment["durations"]):
                independent = ",INDEPENDENT=YES" if segment["independent"][p] else ""
                lines.append(f'#EXT-X-PART:DURATION={d:.3f},URI="{part_name(msn, p)}"{independent}')
        if segment["complete"]:
            lines.append(f"#EXTINF:{sum(segment['durations']):.3f},")
            lines.append(f"seg{msn}.m4s")
    if not stream["ended"]:
        h = hint(stream)
        lines.append(f'#EXT-X-PRELOAD-HINT:TYPE=PART,URI="{part_name(*h)}"')
    return ("\n".join(lines) + "\n").encode()


def wait_for(stream, ready, limit):
    """Waits with the lock held until ready() or the stream ended or limit
    seconds passed; returns ready()."""
    deadline = time.monotonic() + limit
    while not ready():
        left = deadline - time.monotonic()
        if left <= 0 or stream["ended"]:
            return ready()
        stream["lock"].wait(left)
    return True


# --- HTTP -----------------------------------------------------------------

def directive(query, name):
    values = query.get(name)
    if values is None:
        return None, True
    value = values[-1]
    if not value.isdigit():
        return None, False
    return int(value), True


def answer_playlist(stream, query):
    """(status, body, headers) of a playlist request."""
    msn, ok_msn = directive(query, "_HLS_msn")
    part, ok_part = directive(query, "_HLS_part")
    if not ok_msn or not ok_part or (part is not None and msn is None):
        return 400, b"bad delivery directive\n", {}
    hold = 3 * stream["target"]
    with stream["lock"]:
        if not wait_for(stream, lambda: stream["last"] is not None, hold):
            return 503, b"no stream yet\n", {"Retry-After": "1"}
        if msn is None:
            return 200, render(stream), {"Cache-Control": f"max-age={stream['part'] / 2:.3f}"}
        if msn > stream["last"] + ADVANCE_LIMIT:
            return 400, b"_HLS_msn too far ahead\n", {}
        if not wait_for(stream, lambda: has(stream, msn, part), hold):
            return 503, b"not produced in time\n", {"Retry-After": "1"}
        return 200, render(stream), {"Cache-Control": f"max-age={6 * stream['target']}"}


def parse_media(name):
    """("init"|"segment"|"part", msn, part) of a media name, or None."""
    if name == "init.mp4":
        return "init", None, None
    if not (name.startswith("seg") and name.endswith(".m4s")):
        return None
    stem = name[3:-4]
    if stem.isdigit():
        return "segment", int(stem), None
    msn, _, part = stem.partition("_")
    if msn.isdigit() and part.isdigit():
        return "part", int(msn), int(part)
    return None


def answer_media(stream, kind, msn, part):
    hold = 3 * stream["target"]
    with stream["lock"]:
        if kind == "init":
            if not wait_for(stream, lambda: stream["init"] is not None, hold):
                return 503, b"", {"Retry-After": "1"}
            return 200, stream["init"], {}
        if stream["last"] is None:
            wait_for(stream, lambda: stream["last"] is not None, hold)
        if stream["last"] is None or msn < stream["first"] or msn > stream["last"] + HOLD_AHEAD_SEGMENTS:
            return 404, b"", {}
        if kind == "part":
            segment = stream["segments"].get(msn)
            if segment is not None and segment["complete"] and part >= len(segment["parts"]):
                return 404, b"", {}
            if not wait_for(stream, lambda: has(stream, msn, part) and msn in stream["segments"], hold):
                return 503, b"", {"Retry-After": "1"}
            segment = stream["segments"].get(msn)
            if segment is None or part >= len(segment["parts"]):
                return 404, b"", {}
            return 200, segment["parts"][part], {}
        if not wait_for(stream, lambda: has(stream, msn, None) and msn in stream["segments"], hold):
            return 503, b"", {"Retry-After": "1"}
        segment = stream["segments"].get(msn)
        if segment is None:
            return 404, b"", {}
        return 200, b"".join(segment["parts"]), {}


TYPES = {".m3u8": "application/vnd.apple.mpegurl", ".mp4": "video/mp4", ".m4s": "video/iso.segment"}


def make_handler(stream, prefix, log):
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "llorigin"

        def log_message(self, format, *args):
            pass

        def log_request(self, code="-", size="-"):
            if log is None:
                return
            stamp = time.strftime("[%d/%b/%Y:%H:%M:%S +0000]", time.gmtime())
            with log_lock:
                agent = self.headers.get("User-Agent", "-") if self.headers else "-"
                log.write(f'{self.client_address[0]} {stamp} "{self.requestline}" {code} {size} "{agent}"\n')
                log.flush()

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

        def answer(self, body_wanted):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            status, body, headers = 404, b"", {}
            folder, _, name = url.path.rpartition("/")
            if folder == prefix:
                if name == "index.m3u8":
                    status, body, headers = answer_playlist(stream, query)
                else:
                    media = parse_media(name)
                    if media is not None:
                        status, body, headers = answer_media(stream, *media)
            self.send_response_only(status)
            self.send_header("Date", self.date_time_string())
            extension = os.path.splitext(name)[1]
            if status == 200:
                self.send_header("Content-Type", TYPES.get(extension, "application/octet-stream"))
            else:
                self.send_header("Content-Type", "text/plain")
                headers.setdefault("Cache-Control", "no-store")
            # Players on a page of another server (the edge's) read it too.
            self.send_header("Access-Control-Allow-Origin", "*")
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body_wanted:
                self.wfile.write(body)
            self.log_request(status, len(body))

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # A thousand players held on one reload connect at once.
    request_queue_size = 4096
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="A Low-Latency HLS origin on loopback.")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--path", default="/ll", help="folder of the stream (/ll)")
    parser.add_argument("--segment", type=float, default=1.0, help="segment seconds (1)")
    parser.add_argument("--part", type=float, default=0.25, help="part seconds (0.25)")
    parser.add_argument("--window", type=int, default=6, help="segments in the playlist (6)")
    parser.add_argument("--part-hold-back", type=float, default=0.0,
                        help="PART-HOLD-BACK seconds (four parts)")
    parser.add_argument("--log", help="access log: Apache's common format less the user, and the agent")
    parser.add_argument("--ffmpeg", default="ffmpeg")
    args = parser.parse_args()
    if args.part <= 0 or args.segment < args.part:
        parser.error("--part must be positive and no longer than --segment")

    stream = new_stream(args)
    log = open(args.log, "a", buffering=1) if args.log else None
    try:
        server = Server((args.address, args.port), make_handler(stream, args.path.rstrip("/"), log))
    except OSError as error:
        print(f"llorigin: cannot listen on {args.address}:{args.port}: {error}", file=sys.stderr)
        return 2
    encoder = subprocess.Popen(ffmpeg_command(args), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    producer = threading.Thread(target=produce, args=(stream, encoder.stdout), daemon=True)
    producer.start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with stream["lock"]:
        ready = wait_for(stream, lambda: stream["last"] is not None, 30)
    if not ready:
        print("llorigin: ffmpeg produced no part", file=sys.stderr, flush=True)
        encoder.kill()
        encoder.wait()
        return 1
    print("llorigin: ready", flush=True)

    def stop(*_):
        encoder.terminate()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    status = encoder.wait()
    producer.join(5)
    server.shutdown()
    # Ended by a signal is an orderly end; ffmpeg failing on its own is not.
    return 0 if status in (0, 255, -15) or status < 0 else 1


if __name__ == "__main__":
    sys.exit(main())
