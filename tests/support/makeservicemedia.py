#!/usr/bin/python3
"""Makes the media files that servicesite.py serves: real, tiny, shaped like today's service.

Usage: makeservicemedia.py CACHE
Makes CACHE/servicemedia-HASH (HASH names this script and ffmpeg's version, so a changed
generator makes a fresh set) unless it is already there, and prints that folder's path.
Several processes may run it at once: each builds in a folder of its own and the first to
rename it into place wins.

The folder holds one file per format, named FORMAT_ID.EXT, and manifest.json: a list of
formats with what the server tells the extractor about them (sizes, codecs, frame sizes,
bit rates), all read back from the files with ffprobe.

Formats (ids as the service numbers them), each about 2 s:
  160 133 134 135 136 137  H.264 MP4 video only, 144p 240p 360p 480p 720p 1080p
  278 243 247              VP9 WebM video only, 144p 360p 720p
  140                      AAC audio in M4A
  251                      Opus audio in WebM
  18                       the one combined MP4: H.264 + AAC, 360p
The video-only MP4s and the M4A are fragmented with a global sidx, as the service sends
them; the combined MP4 is a plain one with its index in front.
"""

import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

DURATION = "2"
FPS = 15

# (format_id, ext, kind, width, height, video bit rate in kb/s, audio bit rate in kb/s)
FORMATS = [
    ("160", "mp4", "h264", 256, 144, 60, 0),
    ("133", "mp4", "h264", 426, 240, 120, 0),
    ("134", "mp4", "h264", 640, 360, 250, 0),
    ("135", "mp4", "h264", 854, 480, 400, 0),
    ("136", "mp4", "h264", 1280, 720, 700, 0),
    ("137", "mp4", "h264", 1920, 1080, 1200, 0),
    ("278", "webm", "vp9", 256, 144, 50, 0),
    ("243", "webm", "vp9", 640, 360, 200, 0),
    ("247", "webm", "vp9", 1280, 720, 500, 0),
    ("140", "m4a", "aac", 0, 0, 0, 128),
    ("251", "webm", "opus", 0, 0, 0, 128),
    ("18", "mp4", "h264+aac", 640, 360, 250, 96),
]

# Each format's pictures and tone differ, so a file put in place of another shows.
VIDEO_SOURCE = "testsrc2=size=%dx%d:rate=%d:duration=%s"
AUDIO_SOURCE = "sine=frequency=%d:sample_rate=%d:duration=%s"


def h264(width, height, rate):
    # Main profile with yuv420p: plain enough for ffmpeg to copy into FLV and 3GP.
    return ["-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main", "-pix_fmt", "yuv420p",
            "-b:v", "%dk" % rate, "-g", str(FPS)]


def command(fmt, out):
    format_id, ext, kind, width, height, vrate, arate = fmt
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    if width:
        cmd += ["-f", "lavfi", "-i", VIDEO_SOURCE % (width, height, FPS, DURATION)]
    if arate:
        sample_rate = 48000 if kind == "opus" else 44100
        cmd += ["-f", "lavfi", "-i", AUDIO_SOURCE % (300 + int(format_id), sample_rate, DURATION)]
    if kind == "h264":
        cmd += h264(width, height, vrate) + ["-movflags", "+dash+global_sidx"]
    elif kind == "vp9":
        cmd += ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1",
                "-b:v", "%dk" % vrate, "-g", str(FPS)]
    elif kind == "aac":
        cmd += ["-c:a", "aac", "-ac", "2", "-b:a", "%dk" % arate, "-movflags", "+dash+global_sidx"]
    elif kind == "opus":
        cmd += ["-c:a", "libopus", "-ac", "2", "-b:a", "%dk" % arate]
    else:  # the combined one
        cmd += h264(width, height, vrate) + ["-c:a", "aac", "-ac", "2", "-b:a", "%dk" % arate,
                                             "-movflags", "+faststart", "-shortest"]
    cmd += ["-f", {"mp4": "mp4", "m4a": "mp4", "webm": "webm"}[ext], out]
    return cmd


def avc_codec(stream):
    # avc1.PPCCLL as the service names it.
    profile = {"Constrained Baseline": (0x42, 0xC0), "Baseline": (0x42, 0x00),
               "Main": (0x4D, 0x40), "High": (0x64, 0x00)}[stream["profile"]]
    return "avc1.%02x%02x%02x" % (profile[0], profile[1], int(stream["level"]))


def describe(fmt, path):
    format_id, ext, kind, _, _, _, _ = fmt
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries",
         "stream=codec_type,codec_name,profile,level,width,height,r_frame_rate,sample_rate,channels"
         ":format=duration", "-of", "json", path],
        check=True, capture_output=True).stdout)
    size = os.path.getsize(path)
    duration = float(probe["format"]["duration"])
    entry = {"format_id": format_id, "ext": ext, "file": "%s.%s" % (format_id, ext),
             "filesize": size, "duration": round(duration, 3),
             "tbr": round(size * 8 / duration / 1000, 3), "vcodec": "none", "acodec": "none"}
    for stream in probe["streams"]:
        if stream["codec_type"] == "video":
            num, _, den = stream["r_frame_rate"].partition("/")
            entry.update(vcodec=avc_codec(stream) if stream["codec_name"] == "h264" else "vp9",
                         width=stream["width"], height=stream["height"],
                         fps=round(int(num) / int(den or 1)))
        elif stream["codec_type"] == "audio":
            entry.update(acodec="mp4a.40.2" if stream["codec_name"] == "aac" else "opus",
                         asr=int(stream["sample_rate"]), audio_channels=stream["channels"])
    return entry


def version_key():
    digest = hashlib.sha256()
    with open(os.path.abspath(__file__), "rb") as script:
        digest.update(script.read())
    digest.update(subprocess.run(["ffmpeg", "-version"], capture_output=True).stdout)
    return digest.hexdigest()[:12]


def make(cache):
    final = os.path.join(cache, "servicemedia-" + version_key())
    if os.path.isfile(os.path.join(final, "manifest.json")):
        return final
    os.makedirs(cache, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".servicemedia-", dir=cache)
    try:
        paths = [os.path.join(work, "%s.%s" % (fmt[0], fmt[1])) for fmt in FORMATS]
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            runs = list(pool.map(lambda job: subprocess.run(command(*job), capture_output=True),
                                 zip(FORMATS, paths)))
        for fmt, run in zip(FORMATS, runs):
            if run.returncode != 0:
                raise SystemExit("ffmpeg failed on format %s: %s" % (fmt[0], run.stderr.decode()))
        manifest = [describe(fmt, path) for fmt, path in zip(FORMATS, paths)]
        with open(os.path.join(work, "manifest.json"), "w") as out:
            json.dump(manifest, out, indent=1)
        try:
            os.rename(work, final)
        except OSError:
            pass  # another process put its set in place first
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return final


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: makeservicemedia.py CACHE")
    print(make(sys.argv[1]), flush=True)


if __name__ == "__main__":
    main()
