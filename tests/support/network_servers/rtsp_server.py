#!/usr/bin/python3
# Usage: rtsp_server.py --port N [--user U --password P] [--pattern ball|smpte|...] [--size WxH]
#        [--fps F] [--tls]; serves /h264, /h265 and /vp8 (a codec tovrek refuses) from videotestsrc on
#        127.0.0.1 and prints "READY <port>" once it listens. With --user every path asks for
#        that login (Basic). With --tls it is an rtsps:// server with a self-signed certificate
#        made at start, trusted by nobody.
"""A loopback RTSP server for the network camera tests, on GStreamer's RTSP server."""
import argparse
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtspServer  # noqa: E402

ENCODERS = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={key} bitrate=800 "
            "! rtph264pay name=pay0 pt=96 config-interval=1",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max={key} bitrate=800 "
            "! rtph265pay name=pay0 pt=96 config-interval=1",
    "vp8": "vp8enc deadline=1 keyframe-max-dist={key} ! rtpvp8pay name=pay0 pt=96",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--pattern", default="ball")
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--fps", type=int, default=15)
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    source = (f"videotestsrc is-live=true pattern={args.pattern} "
              f"! video/x-raw,width={width},height={height},framerate={args.fps}/1 "
              "! videoconvert ! video/x-raw,format=I420 ! ")
    for path, encoder in ENCODERS.items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch("( " + source + encoder.format(key=args.fps) + " )")
        factory.set_shared(True)
        if args.user or args.tls:
            permissions = GstRtspServer.RTSPPermissions()
            permissions.add_role_from_structure(Gst.Structure.from_string(
                "viewer, media.factory.access=(boolean)true, "
                "media.factory.construct=(boolean)true")[0])
            factory.set_permissions(permissions)
        mounts.add_factory("/" + path, factory)
    if args.user or args.tls:
        auth = GstRtspServer.RTSPAuth()
        if args.user:
            token = GstRtspServer.RTSPToken()
            token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        else:
            # Without a login every client is a viewer.
            token = GstRtspServer.RTSPToken()
            token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
            auth.set_default_token(token)
        if args.tls:
            folder = tempfile.mkdtemp(prefix="rtsp-server-")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "1", "-subj", "/CN=127.0.0.1", "-keyout", folder + "/key.pem",
                            "-out", folder + "/cert.pem"], check=True, capture_output=True)
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(
                folder + "/cert.pem", folder + "/key.pem"))
        server.set_auth(auth)
    if server.attach(None) == 0:
        print("cannot listen on port", args.port, file=sys.stderr, flush=True)
        return 1
    print("READY", server.get_bound_port(), flush=True)
    GLib.MainLoop().run()
    return 0

if __name__ == "__main__":
    sys.exit(main())
