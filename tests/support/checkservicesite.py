#!/usr/bin/python3
"""Checks by hand that servicesite.py keeps its promises and that real extractors use it.

Usage: checkservicesite.py [EXTRACTOR ...]
An EXTRACTOR is a command, e.g. /usr/bin/yt-dlp or
"/usr/bin/python3 /work/shared/engines/yt-dlp-2026.08.19/yt-dlp --no-update".
Starts a server and a plug-in folder of its own, checks the server with plain HTTP
requests, then for each extractor: -g on the pages, a merged download of the plain and the
wait page (a failure is reported, not fatal: an extractor that ignores available_at meets
403), and two extractions by one imported extractor while the site moves to a second server.
Prints one line per check; exits 1 when a check of the server or of the plug-in fails.
Not run by ctest: it takes about half a minute and wants the extractors at hand.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SELECTOR = "bestvideo[height<=720][ext=mp4]+bestaudio[ext=m4a]"
FAILED = []


def check(name, ok, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", name, (": " + detail) if detail else ""))
    if not ok:
        FAILED.append(name)


class Site:
    def __init__(self, work, media):
        self.root = tempfile.mkdtemp(dir=work)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "servicesite.py"), self.root, "--media", media],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.base = "http://127.0.0.1:%d" % int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)

    def page(self, page_id, query=""):
        with urllib.request.urlopen("%s/watch/%s%s" % (self.base, page_id, query)) as answer:
            return {f["format_id"]: f for f in json.load(answer)["formats"]}

    def responses(self):
        with open(os.path.join(self.root, "responses.log")) as log:
            return log.read()


def fetch(fmt, headers=None, read=None):
    """(status, body) for a format's address with its own headers or the ones given."""
    request = urllib.request.Request(fmt["url"], headers=fmt["http_headers"]
                                     if headers is None else headers)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            body = b""
            while read is None or len(body) < read:
                piece = answer.read(4096)
                if not piece:
                    break
                body += piece
            return answer.status, body
    except urllib.error.HTTPError as error:
        return error.code, error.read()
    except urllib.error.URLError as error:
        return str(error), b""


def check_server(site, media):
    with open(os.path.join(media, "136.mp4"), "rb") as file:
        expected = file.read()
    fmt = site.page("kavro-plain")["136"]
    check("served with the page's headers", fetch(fmt) == (200, expected))
    check("403 without headers", fetch(fmt, headers={})[0] == 403)
    check("403 with another User-Agent",
          fetch(fmt, dict(fmt["http_headers"], **{"User-Agent": "curl/7.88.1"}))[0] == 403)
    check("206 for a range", fetch(fmt, dict(fmt["http_headers"], Range="bytes=10-19"))
          == (206, expected[10:20]))
    fmt = site.page("kavro-waits", "?wait=2")["136"]
    check("403 before available_at", fetch(fmt)[0] == 403)
    time.sleep(max(0.0, fmt["available_at"] - time.time()))
    check("200 from available_at on", fetch(fmt)[0] == 200)
    fmt = site.page("kavro-lifts", "?lift=1")["136"]
    check("no available_at on the lift page", "available_at" not in fmt)
    check("403 while lifting", fetch(fmt)[0] == 403)
    time.sleep(1.1)
    check("200 once lifted", fetch(fmt)[0] == 200)
    fmt = site.page("kavro-expir", "?expire=1.5")["160"]
    status, body = fetch(fmt)
    check("an answer is cut when its address expires", status == 200 and
          0 < len(body) < fmt["filesize"], "%s bytes of %d" % (len(body), fmt["filesize"]))
    check("403 after expiry", fetch(fmt, dict(fmt["http_headers"], Range="bytes=%d-" % len(body)))
          [0] == 403)
    fmt = site.page("kavro-crumb")["140"]
    check("403 without the page's cookie", fetch(fmt)[0] == 403)


def run(command, *arguments, env):
    return subprocess.run(shlex.split(command) + list(arguments), env=env, capture_output=True,
                          text=True, timeout=120)


def check_extractor(command, site, work, env):
    print("== %s" % command)
    for page_id in ("kavro-plain", "kavro-waits", "kavro-crumb"):
        answer = run(command, "-g", "-f", SELECTOR, "https://www.youtube.com/watch?v=" + page_id,
                     env=env)
        lines = answer.stdout.split()
        check("-g %s" % page_id, answer.returncode == 0 and len(lines) == 2 and
              all(line.startswith(site.base + "/media/") for line in lines), answer.stderr.strip())
    for page_id in ("kavro-plain", "kavro-waits"):
        out = os.path.join(work, "%s-%d.mp4" % (page_id, time.monotonic_ns()))
        answer = run(command, "-f", SELECTOR, "--merge-output-format", "mp4", "-o", out,
                     "https://youtu.be/" + page_id, env=env)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_name,width,height", "-of", "csv=p=0", out],
                               capture_output=True, text=True).stdout.split()
        print("     download %s: %s" % (page_id, "merged " + " ".join(probe)
                                        if answer.returncode == 0 else answer.stderr.strip()))
    # One import, two servers: the plug-in must follow site.json.
    second = Site(work, MEDIA)
    program = """
import json, sys
sys.argv[1] and sys.path.insert(0, sys.argv[1])
import yt_dlp
def url():
    with yt_dlp.YoutubeDL({'quiet': True, 'format': '18'}) as ydl:
        return ydl.extract_info('https://www.youtube.com/shorts/kavro-plain', download=False)['url']
first = url()
with open(sys.argv[2], 'w') as site:
    json.dump({'base': sys.argv[3]}, site)
print(first, url())
"""
    words = shlex.split(command)
    package = next((w for w in words if w.endswith("yt-dlp") and w != "/usr/bin/yt-dlp"), "")
    site_file = os.path.join(env["XDG_CONFIG_HOME"], "yt-dlp/plugins/kavro/site.json")
    answer = subprocess.run(["/usr/bin/python3", "-c", program, package, site_file, second.base],
                            env=env, capture_output=True, text=True, timeout=120)
    urls = answer.stdout.split()
    check("one import follows the site to a new server", len(urls) == 2 and
          urls[0].startswith(site.base) and urls[1].startswith(second.base), answer.stderr.strip())
    with open(site_file, "w") as site_json:
        json.dump({"base": site.base}, site_json)
    second.close()


def main():
    global MEDIA
    work = tempfile.mkdtemp(prefix="servicesite-check-")
    try:
        MEDIA = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "makeservicemedia.py"),
                                os.path.join(work, "cache")], check=True, capture_output=True,
                               text=True).stdout.strip()
        site = Site(work, MEDIA)
        config = os.path.join(work, "config")
        plugin = os.path.join(config, "yt-dlp/plugins/kavro")
        shutil.copytree(os.path.join(HERE, "serviceplugin"), plugin)
        with open(os.path.join(plugin, "site.json"), "w") as site_json:
            json.dump({"base": site.base}, site_json)
        check_server(site, MEDIA)
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        for command in sys.argv[1:]:
            check_extractor(command, site, work, env)
        print("== answers of the first server\n" + site.responses())
        site.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILED:
        print("failed: " + ", ".join(FAILED))
        sys.exit(1)


if __name__ == "__main__":
    main()
