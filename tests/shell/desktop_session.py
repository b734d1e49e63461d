#!/usr/bin/python3
"""Kavro's window from outside, as a user meets it on an X11 desktop.

Usage: desktop_session.py KAVRO TESTSERVER

Starts a virtual display (Xvfb) with a window manager (openbox), a session bus with
the accessibility bus, a media server on 127.0.0.1 and a stand-in extractor,
then drives the real `kavro` with xdotool and listens to what it tells
assistive technology (AT-SPI), as a screen reader would:
  - the address typed and Enter start the download;
  - the status line says that video and audio are merged, then where the file went;
  - the merged file has both streams;
  - with the window minimised, starting Kavro again ends the new copy at once
    and brings the first window back;
  - SIGTERM closes it with exit code 0.
Exits 77 (skipped) when a tool it needs is missing.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOOLS = ["Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon", "ffmpeg", "ffprobe"]
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError) as error:
    print(f"skipped: no AT-SPI bindings for Python ({error})")
    sys.exit(77)
missing = [tool for tool in TOOLS if not shutil.which(tool)]
if missing or not os.path.exists(BUS_LAUNCHER):
    print("skipped: missing", " ".join(missing or [BUS_LAUNCHER]))
    sys.exit(77)

KAVRO, TESTSERVER = sys.argv[1], sys.argv[2]
children = []


def start(argv, **kwargs):
    child = subprocess.Popen(argv, **kwargs)
    children.append(child)
    return child


def until(done, seconds, what):
    """Pumps the accessibility events until done() holds; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        if not context.iteration(False):
            time.sleep(0.02)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def wm_state(window):
    """"Normal" or "Iconic", as the window manager set WM_STATE."""
    out = subprocess.run(["xprop", "-id", window, "WM_STATE"], capture_output=True,
                         text=True).stdout
    return "Iconic" if "Iconic" in out else "Normal" if "Normal" in out else out.strip()


def top_level_windows():
    """Kavro's shown windows that the window manager manages (Qt also names a
    helper window of its own "Kavro")."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kavro$"],
                           capture_output=True, text=True).stdout.split()
    return [window for window in found if wm_state(window) in ("Normal", "Iconic")]


def main(work):
    env = dict(os.environ)
    for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "KAVRO_LANGUAGE_DIR", "LANGUAGE"):
        env.pop(name, None)
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)

    # The display: Xvfb picks a free number itself and tells it, so that no
    # other server (nor one still ending) is taken for it.
    read_end, write_end = os.pipe()
    xvfb_log = open(os.path.join(work, "xvfb.log"), "w+")
    xvfb = start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "900x600x24",
                  "-nolisten", "tcp"], pass_fds=[write_end], stderr=xvfb_log)
    os.close(write_end)
    with os.fdopen(read_end) as told:
        display = told.readline().strip()
    check(display.isdigit() and xvfb.poll() is None, "the virtual display did not start")
    env["DISPLAY"] = f":{display}"
    os.environ["DISPLAY"] = env["DISPLAY"]

    # Its window manager. Now and then (about one start in twenty under load)
    # openbox finds the new display refusing its first connection and gives
    # up; the display answers again at once, so it is started anew, three
    # times at most, and its output is shown when all three fail.
    wm_log = open(os.path.join(work, "openbox.log"), "w+")
    deadline = time.monotonic() + 30
    for attempt in range(3):
        if attempt:
            print(f"openbox could not reach the display; start {attempt + 1}")
        wm = start(["openbox", "--config-file", "/dev/null"], env=env, stdout=wm_log, stderr=wm_log)
        while "window id" not in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                                capture_output=True, text=True).stdout:
            if wm.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        else:
            break
        if wm.poll() is None:  # running, but not managing within the bound
            break
    if wm.poll() is not None or "window id" not in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout:
        wm_log.seek(0)
        xvfb_log.seek(0)
        raise AssertionError(f"the window manager did not start ({wm.poll()}): {wm_log.read()}"
                             f"; the display {display} ({xvfb.poll()}): {xvfb_log.read()}")

    # A session bus of its own, with the accessibility bus on it.
    bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = env["DBUS_SESSION_BUS_ADDRESS"]
    start([BUS_LAUNCHER, "--launch-immediately"], env=env, stderr=subprocess.DEVNULL)

    # Separate video and audio on a local server, and an extractor that names them.
    site = os.path.join(work, "site")
    os.mkdir(site)
    for argv in (["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "v.mp4"],
                 ["-f", "lavfi", "-i", "sine=duration=3", "-c:a", "aac", "a.m4a"]):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *argv], cwd=site, check=True)
    server = start(["python3", TESTSERVER, site],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = server.stdout.readline().strip()
    # The real ffmpeg, reading its inputs at their own pace, so that the merge
    # of this short clip lasts as long as the merge of a long video's streams
    # seems to a user, long enough to be heard.
    muxer = os.path.join(work, "ffmpeg")
    with open(muxer, "w") as script:
        script.write('#!/bin/sh\nfor a; do [ "$a" = -i ] && set -- "$@" -re; set -- "$@" "$a"; shift; done\n'
                     'exec ffmpeg "$@"\n')
    os.chmod(muxer, 0o755)
    extractor = os.path.join(work, "extractor")
    with open(extractor, "w") as script:
        script.write("#!/bin/sh\nprintf '%s\\n' 'NA\tNA\tNA\tNA\tNA\tNA' "
                     f"'http://127.0.0.1:{port}/files/v.mp4' 'http://127.0.0.1:{port}/files/a.m4a' "
                     "'Clip_(' '1080' 'p)_abc.mp4'\n")
    os.chmod(extractor, 0o755)

    out = os.path.join(work, "Videos")
    os.mkdir(out)
    config = os.path.join(work, "config", "Kavro")
    os.makedirs(config)
    with open(os.path.join(config, "Config.ini"), "w") as ini:
        ini.write("[GlobalLanguage]\nLangID=1033\n[frmMain]\nYoutubeQualityExt=mp4\n"
                  f"YoutubeQualityHeight=1080\n[TfrmMain]\nledtOutputFolder={out}\n")
    env.update({
        "HOME": work, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": os.path.join(work, "config"),
        "XDG_DATA_HOME": os.path.join(work, "data"), "KAVRO_EXTRACTOR": extractor,
        "KAVRO_FFMPEG": muxer,
        "KAVRO_ENGINE_RELEASES": "http://127.0.0.1:9/", "KAVRO_RUNTIME_RELEASES": "http://127.0.0.1:9/",
        "KAVRO_UPDATE_URL": "http://127.0.0.1:9/update/zephupdate.php",
        "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "LC_ALL": "C.UTF-8",
    })

    # What the window tells a screen reader about its status line.
    heard = []

    def on_name(event):
        source = event.source
        if source and source.get_role() == Atspi.Role.LABEL:
            heard.append(source.get_name())

    listener = Atspi.EventListener.new(on_name)
    listener.register("object:property-change:accessible-name")

    kavro = start([KAVRO], env=env)
    window = None

    def find_window():
        nonlocal window
        window = next(iter(top_level_windows()), None)
        return window is not None

    until(find_window, 30, "Kavro's window")
    # The address field has the focus first: type, then Enter.
    xdotool("windowfocus", "--sync", window)
    xdotool("type", "--delay", "5", "https://www.youtube.com/watch?v=abc")
    xdotool("key", "Return")
    saved = os.path.join(out, "Clip_(1080p)_abc.mp4")
    until(lambda: any(text.startswith("Saved: ") for text in heard), 60,
          f"the saved status; heard so far: {heard}")
    merging = [text for text in heard if text.startswith("Merging video and audio... ")]
    check(merging, f"no merging status among {heard}")
    check(heard.index(merging[0]) < heard.index("Saved: " + saved), f"order: {heard}")
    streams = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                              "-of", "csv=p=0", saved], capture_output=True, text=True).stdout.split()
    check(sorted(streams) == ["audio", "video"], f"the merged file has {streams}")
    check(not os.path.exists(saved + ".video") and not os.path.exists(saved + ".audio"),
          "the streams are gone after the merge")

    # Minimised, then found again by starting Kavro a second time.
    xdotool("windowminimize", "--sync", window)
    until(lambda: wm_state(window) == "Iconic", 10, "the window to be minimised")
    second = subprocess.run([KAVRO], env=env, timeout=30, capture_output=True)
    check(second.returncode == 0, f"the second copy exits 0, not {second.returncode}: {second.stderr}")
    until(lambda: wm_state(window) == "Normal", 10, "the first window to come back")
    check(window in top_level_windows(), "the first window is shown again")
    until(lambda: xdotool("getwindowfocus") == window, 10, "the first window to have the focus")

    kavro.send_signal(signal.SIGTERM)
    check(kavro.wait(timeout=30) == 0, f"kavro ended with {kavro.returncode}")
    print("heard:", heard)


with tempfile.TemporaryDirectory() as folder:
    try:
        main(folder)
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
print("passed")
