#!/usr/bin/python3
# Usage: http_camera.py --port N [--user U --password P] [--fps F] [--size WxH] [--tls]; serves
#        on 127.0.0.1
#        (with --tls: HTTPS with a self-signed certificate made at start, trusted by nobody)
#        /mjpeg (multipart/x-mixed-replace JPEG stream, 320x240 or --size), /resize (the same, 640x480
#        from its 10th picture on), /stall (5 pictures, then silence), /snapshot.jpg (one JPEG
#        per request), /huge (a picture part announced as 2 GB that never ends) and /garbage
#        (endless bytes that are no picture), and prints
#        "READY <port>" once it listens. Each picture is grey with a red top band, a blue bottom
#        band and a white square that moves.
"""A loopback HTTP camera (MJPEG stream and JPEG pictures) for the network camera tests."""
import argparse
import base64
import io
import ssl
import subprocess
import sys
import tempfile
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from PIL import Image, ImageDraw

BOUNDARY = "tovrekframe"


def picture(number, width=320, height=240):
    image = Image.new("RGB", (width, height), (128, 128, 128))
    draw = ImageDraw.Draw(image)
    draw.rectangle([0, 0, width - 1, height // 8], fill=(255, 0, 0))
    draw.rectangle([0, height - height // 8, width - 1, height - 1], fill=(0, 0, 255))
    x = (number * 8) % (width - 40)
    draw.rectangle([x, height // 3, x + 40, height // 3 + 40], fill=(255, 255, 255))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=80)
    return out.getvalue()


class Camera(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def authorised(self):
        if not self.server.login:
            return True
        if self.headers.get("Authorization") == "Basic " + self.server.login:
            return True
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="camera"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def do_GET(self):
        if not self.authorised():
            return
        if self.path == "/snapshot.jpg":
            self.server.count += 1
            body = picture(self.server.count)
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path in ("/mjpeg", "/resize", "/stall"):
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=" + BOUNDARY)
            self.end_headers()
            number = 0
            started = time.monotonic()
            try:
                while True:
                    if self.path == "/stall" and number >= 5:
                        time.sleep(3600)  # the connection stays open, and nothing comes
                    large = self.path == "/resize" and number >= 10
                    size = self.server.size if self.path == "/mjpeg" else (320, 240)
                    body = picture(number, *((640, 480) if large else size))
                    self.wfile.write((f"--{BOUNDARY}\r\nContent-Type: image/jpeg\r\n"
                                      f"Content-Length: {len(body)}\r\n\r\n").encode())
                    self.wfile.write(body + b"\r\n")
                    self.wfile.flush()
                    number += 1
                    # On a schedule, so that the time a picture takes to make is no slower rate.
                    time.sleep(max(0.0, started + number / self.server.fps - time.monotonic()))
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif self.path == "/huge":
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=" + BOUNDARY)
            self.end_headers()
            try:
                self.wfile.write((f"--{BOUNDARY}\r\nContent-Type: image/jpeg\r\n"
                                  "Content-Length: 2000000000\r\n\r\n").encode())
                self.wfile.write(picture(0)[:-2])
                while True:
                    self.wfile.write(bytes(1 << 20))
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif self.path == "/garbage":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(bytes(range(256)) * 64)
                    time.sleep(0.01)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.send_error(404)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--fps", type=float, default=15)
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Camera)
    server.daemon_threads = True
    server.fps = args.fps
    server.size = tuple(int(v) for v in args.size.split("x"))
    server.count = 0
    server.login = (base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
                    if args.user else "")
    if args.tls:
        folder = tempfile.mkdtemp(prefix="http-camera-")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", folder + "/key.pem",
                        "-out", folder + "/cert.pem"], check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(folder + "/cert.pem", folder + "/key.pem")
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY", server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
