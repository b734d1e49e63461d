#!/usr/bin/python3
"""The video service's watch pages and media, as a test sees them, on 127.0.0.1 only.

Usage: servicesite.py ROOT --media DIR
DIR is a folder made by makeservicemedia.py. Prints the chosen port on its first line, then
serves until standard input closes (so it never outlives the test that started it).
Every request's head is appended to ROOT/requests.log, as received, and every answer's
status to ROOT/responses.log as "CODE METHOD PATH" with " (REASON)" after a refusal.

Routes:
  GET /watch/ID   One watch page as JSON: {"id", "title", "duration", "formats": [...]},
                  minting fresh media addresses at each call. Every format carries
                  "http_headers" (a browser User-Agent, Accept, Accept-Language and the
                  page's X-Kavro-Token, new at each mint) and, when the page makes clients
                  wait, "available_at" (Unix seconds). A page that demands a cookie adds
                  "cookies": [{"domain", "name", "value"}] for the plug-in to put into the
                  extractor's cookie jar. An unknown ID answers 404 {"error": ...}.
                  The query may override the page's numbers for this mint only:
                  /watch/ID?wait=0&expire=5&rate=20000&lift=0
  GET /media/TOKEN/MINT/FORMAT.EXT[?expire=UNIX]
                  The format's file: single ranges (206, Content-Range), Accept-Ranges,
                  Content-Length, ETag. Refused with 403 (the reason in the body and in
                  X-Kavro-Refused) when the address is unknown, when the User-Agent or
                  X-Kavro-Token is missing or not the one the page named (or the page's
                  cookie is missing), when it has expired, before its available_at, and
                  during the page's lift time. A response still being sent when its address
                  expires is cut short with a clean close, so the client must ask again
                  (and meets 403). The query's expire is only informative, as on the service.
  GET /config     The page table with every number in effect, and the demanded User-Agent.
  POST /config    JSON {"PAGE_ID": {"wait": 1, ...}, ...} changes those pages' numbers for
                  addresses minted from then on; an 11-character id not in the table adds a
                  page that starts as a copy of kavro-plain. Answers like GET /config.

Numbers of a page (seconds count from the mint):
  wait    available_at = ceil(mint + wait); 0: no available_at
  expire  addresses are refused from mint + expire on; 0: never
  rate    bytes per second on each connection; 0: unlimited; "auto": the smallest media file
          takes three expiry times, so nothing downloads within one address
  lift    addresses answer 403 until mint + lift although the page promises nothing; 0: none
  cookie  true: the media also demand the page's cookie (kavro_session)

Pages:
  kavro-plain   headers demanded, nothing else           wait 0  expire 0  rate 0     lift 0
  kavro-waits   available_at = mint + 3 s                wait 3  expire 0  rate 0     lift 0
  kavro-expir   addresses expire 2 s after the mint      wait 0  expire 2  rate auto  lift 0
  kavro-lifts   403 for 2 s after the mint, unannounced  wait 0  expire 0  rate 0     lift 2
  kavro-crumb   the plain page that also demands a cookie
Every page offers the same formats (see makeservicemedia.py): H.264 MP4 video 144p-1080p,
VP9 WebM video 144p/360p/720p, AAC M4A and Opus WebM audio, one combined 360p MP4.
"""

import copy
import hashlib
import http.cookies
import http.server
import json
import math
import os
import re
import secrets
import socketserver
import sys
import threading
import time
import urllib.parse

USER_AGENT = ("Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0")
ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
ACCEPT_LANGUAGE = "en-us,en;q=0.5"
TOKEN_HEADER = "X-Kavro-Token"
COOKIE_NAME = "kavro_session"
NUMBERS = ("wait", "expire", "rate", "lift")

PLAIN = {"title": "Kavro plain page", "wait": 0, "expire": 0, "rate": 0, "lift": 0,
         "cookie": False}
PAGES = {
    "kavro-plain": dict(PLAIN),
    "kavro-waits": dict(PLAIN, title="Kavro wait page", wait=3),
    "kavro-expir": dict(PLAIN, title="Kavro expiring page", expire=2, rate="auto"),
    "kavro-lifts": dict(PLAIN, title="Kavro lift page", lift=2),
    "kavro-crumb": dict(PLAIN, title="Kavro cookie page", cookie=True),
}
PAGE_ID = re.compile(r"^[\w-]{11}$")

ROOT = None
MEDIA = {}  # format_id -> manifest entry with the file's bytes and ETag
SMALLEST = 0
LOCK = threading.Lock()
MINTS = {}  # token -> what the page promised when it minted the address


def effective(page):
    numbers = dict(page)
    if numbers["rate"] == "auto":
        numbers["rate"] = SMALLEST // (3 * numbers["expire"]) if numbers["expire"] else 0
    return numbers


def load_media(folder):
    global SMALLEST
    with open(os.path.join(folder, "manifest.json")) as manifest:
        for entry in json.load(manifest):
            with open(os.path.join(folder, entry["file"]), "rb") as media:
                entry["body"] = media.read()
            entry["etag"] = '"%s"' % hashlib.sha1(entry["body"]).hexdigest()[:20]
            MEDIA[entry["format_id"]] = entry
    SMALLEST = min(len(entry["body"]) for entry in MEDIA.values())


def format_note(entry):
    if entry["vcodec"] == "none":
        return "medium"
    return "%dp" % entry["height"]


def content_type(entry):
    kind = "audio" if entry["vcodec"] == "none" else "video"
    return "%s/%s" % (kind, "webm" if entry["ext"] == "webm" else "mp4")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        head = self.requestline + "\r\n" + str(self.headers)
        with LOCK, open(os.path.join(ROOT, "requests.log"), "a", encoding="latin-1") as log:
            log.write(head.replace("\n", "\r\n").replace("\r\r\n", "\r\n"))

    def send_response(self, code, message=None):
        # One line per answer, so a test can tell what was refused and why.
        line = "%d %s %s%s\n" % (code, self.command, getattr(self, "path", ""),
                                 " (%s)" % self.refused if getattr(self, "refused", None) else "")
        with LOCK, open(os.path.join(ROOT, "responses.log"), "a", encoding="latin-1") as log:
            log.write(line)
        self.refused = None
        super().send_response(code, message)

    def send_body(self, code, body, content_type="application/json", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for key, value in extra:
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, code, value):
        self.send_body(code, json.dumps(value, indent=1).encode())

    def refuse(self, reason):
        self.refused = reason
        self.send_body(403, ("403 %s\n" % reason).encode(), "text/plain",
                       [("X-Kavro-Refused", reason)])

    def config(self):
        with LOCK:
            pages = {key: effective(page) for key, page in PAGES.items()}
        return {"user_agent": USER_AGENT, "token_header": TOKEN_HEADER, "pages": pages}

    def watch(self, video_id, query):
        with LOCK:
            page = copy.deepcopy(PAGES.get(video_id))
        if page is None:
            self.send_json(404, {"error": "Video unavailable"})
            return
        for key in NUMBERS:
            if key in query:
                value = query[key][-1]
                page[key] = value if value == "auto" else float(value)
        page = effective(page)
        mint_ms = int(time.time() * 1000)
        token = secrets.token_urlsafe(12)
        promise = {"mint": mint_ms / 1000, "mint_ms": mint_ms, "wait": page["wait"],
                   "expire": page["expire"], "rate": page["rate"], "lift": page["lift"],
                   "user_agent": USER_AGENT,
                   "cookie": secrets.token_hex(8) if page["cookie"] else None}
        available_at = math.ceil(promise["mint"] + page["wait"]) if page["wait"] else None
        expire_at = promise["mint"] + page["expire"] if page["expire"] else None
        with LOCK:
            MINTS[token] = promise
        host = "127.0.0.1:%d" % self.server.server_address[1]
        headers = {"User-Agent": USER_AGENT, "Accept": ACCEPT, "Accept-Language": ACCEPT_LANGUAGE,
                   TOKEN_HEADER: token}
        formats = []
        for entry in sorted(MEDIA.values(), key=lambda e: (e["vcodec"] != "none", e["tbr"])):
            url = "http://%s/media/%s/%d/%s" % (host, token, mint_ms, entry["file"])
            if expire_at:
                url += "?expire=%d" % math.ceil(expire_at)
            fmt = {key: entry[key] for key in ("format_id", "ext", "vcodec", "acodec", "tbr",
                                               "filesize", "width", "height", "fps", "asr",
                                               "audio_channels") if key in entry}
            fmt.update(url=url, protocol="http", format_note=format_note(entry),
                       http_headers=dict(headers))
            if entry["format_id"] != "18":
                fmt["container"] = "%s_dash" % ("m4a" if entry["ext"] == "m4a" else entry["ext"])
            if entry["vcodec"] == "none":
                fmt["abr"] = entry["tbr"]
            elif entry["acodec"] == "none":
                fmt["vbr"] = entry["tbr"]
            if available_at:
                fmt["available_at"] = available_at
            formats.append(fmt)
        info = {"id": video_id, "title": page["title"], "duration": 2, "formats": formats}
        if promise["cookie"]:
            info["cookies"] = [{"domain": "127.0.0.1", "name": COOKIE_NAME,
                                "value": promise["cookie"]}]
        self.send_json(200, info)

    def refusal(self, token, mint):
        """Why the address may not be served now, or None."""
        with LOCK:
            promise = MINTS.get(token)
        if promise is None or str(promise["mint_ms"]) != mint:
            return "unknown address"
        if self.headers.get("User-Agent") != promise["user_agent"]:
            return "wrong User-Agent"
        if self.headers.get(TOKEN_HEADER) != token:
            return "wrong %s" % TOKEN_HEADER
        if promise["cookie"]:
            jar = http.cookies.SimpleCookie()
            try:
                jar.load(self.headers.get("Cookie", ""))
            except http.cookies.CookieError:
                pass
            if COOKIE_NAME not in jar or jar[COOKIE_NAME].value != promise["cookie"]:
                return "missing cookie"
        now = time.time()
        if promise["expire"] and now >= promise["mint"] + promise["expire"]:
            return "expired"
        if promise["wait"] and now < math.ceil(promise["mint"] + promise["wait"]):
            return "not available yet"
        if promise["lift"] and now < promise["mint"] + promise["lift"]:
            return "not lifted yet"
        return None

    def media(self, token, mint, name):
        entry = MEDIA.get(name.rsplit(".", 1)[0])
        if entry is None or entry["file"] != name:
            self.send_body(404, b"no such format\n", "text/plain")
            return
        reason = self.refusal(token, mint)
        if reason:
            self.refuse(reason)
            return
        with LOCK:
            promise = MINTS[token]
        body = entry["body"]
        size = len(body)
        first, last = 0, size - 1
        code = 200
        extra = [("Accept-Ranges", "bytes"), ("ETag", entry["etag"])]
        wanted = self.headers.get("Range", "")
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", wanted.strip())
        if match and (match.group(1) or match.group(2)):
            if match.group(1):
                first = int(match.group(1))
                last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
            else:
                first = max(0, size - int(match.group(2)))
            if first >= size or first > last:
                self.send_body(416, b"", "text/plain", [("Content-Range", "bytes */%d" % size)])
                return
            code = 206
            extra.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
        self.send_response(code)
        self.send_header("Content-Type", content_type(entry))
        self.send_header("Content-Length", str(last + 1 - first))
        for key, value in extra:
            self.send_header(key, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        self.send_paced(body[first:last + 1], promise)

    def send_paced(self, body, promise):
        rate = promise["rate"]
        expire_at = promise["mint"] + promise["expire"] if promise["expire"] else None
        step = max(512, int(rate) // 20) if rate else 65536
        start = time.monotonic()
        sent = 0
        while sent < len(body):
            if expire_at and time.time() >= expire_at:
                # The address ran out mid-body: a clean close with the body short.
                self.close_connection = True
                return
            self.wfile.write(body[sent:sent + step])
            self.wfile.flush()
            sent += min(step, len(body) - sent)
            if rate:
                ahead = start + sent / rate - time.monotonic()
                if expire_at:
                    ahead = min(ahead, max(0.0, expire_at - time.time()))
                if ahead > 0:
                    time.sleep(ahead)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")[1:]
        if parts[0] == "watch" and len(parts) == 2:
            try:
                self.watch(parts[1], urllib.parse.parse_qs(url.query))
            except ValueError:
                self.send_json(400, {"error": "bad number in the query"})
        elif parts[0] == "media" and len(parts) == 4:
            self.media(*parts[1:])
        elif parts == ["config"]:
            self.send_json(200, self.config())
        else:
            self.send_body(404, b"not found\n", "text/plain")

    def do_POST(self):
        self.record()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/config":
            self.send_body(404, b"not found\n", "text/plain")
            return
        try:
            changes = json.loads(body)
            with LOCK:
                for page_id, numbers in changes.items():
                    if not PAGE_ID.match(page_id):
                        raise ValueError("page id %r is not 11 characters" % page_id)
                    page = dict(PAGES.get(page_id) or dict(PLAIN, title="Kavro page " + page_id))
                    for key, value in numbers.items():
                        if key not in page:
                            raise ValueError("no number %r" % key)
                        if key in NUMBERS and not (isinstance(value, (int, float)) and value >= 0
                                                   or key == "rate" and value == "auto"):
                            raise ValueError("%s must be a number of at least 0" % key)
                        page[key] = value
                    PAGES[page_id] = page
        except (ValueError, AttributeError) as error:
            self.send_json(400, {"error": str(error)})
            return
        self.send_json(200, self.config())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up mid-body are part of the tests


def main():
    global ROOT
    if len(sys.argv) != 4 or sys.argv[2] != "--media":
        raise SystemExit("usage: servicesite.py ROOT --media DIR")
    ROOT = sys.argv[1]
    load_media(sys.argv[3])
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
