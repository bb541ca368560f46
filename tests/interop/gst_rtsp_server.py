#!/usr/bin/python3
"""An RTSP server for interoperability tests and the benchmark: GStreamer's RTSP server serving
H.264 (x264, or a pre-encoded file) with PCMU audio at /live, optionally behind Digest
authentication and restricted to TCP or UDP. Prints "READY <port>" once it listens."""
import argparse
import signal
import sys

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    gi.require_version("GstRtsp", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer
except (ImportError, ValueError) as e:
    print("MISSING GStreamer RTSP server modules: %s" % e, flush=True)
    sys.exit(77)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--frames", type=int, default=50)
    ap.add_argument("--width", type=int, default=320)
    ap.add_argument("--height", type=int, default=240)
    ap.add_argument("--sliced", action="store_true")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--protocols", choices=["tcp", "udp", "any"], default="any")
    ap.add_argument("--file", default="", help="serve the H.264 track of this Matroska file instead of encoding")
    ap.add_argument("--no-audio", action="store_true")
    ap.add_argument("--count-file", default="", help="written at exit: access units the server sent")
    a = ap.parse_args()

    Gst.init(None)
    for el in ("x264enc", "rtph264pay", "mulawenc", "rtppcmupay", "videotestsrc", "audiotestsrc", "h264parse",
               "matroskademux"):
        if Gst.ElementFactory.find(el) is None:
            print("MISSING GStreamer element %s" % el, flush=True)
            sys.exit(77)

    if a.file:
        video = ("filesrc location=%s ! matroskademux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1"
                 % a.file)
    else:
        threads = "sliced-threads=true threads=4" if a.sliced else "sliced-threads=false threads=1"
        video = ("videotestsrc is-live=true num-buffers=%d pattern=ball ! video/x-raw,width=%d,height=%d,framerate=25/1 "
                 "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bframes=0 %s "
                 "! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 pt=96 config-interval=-1"
                 % (a.frames, a.width, a.height, threads))
    audio = ""
    if not a.no_audio:
        audio = (" audiotestsrc is-live=true num-buffers=%d samplesperbuffer=320 wave=sine "
                 "! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0"
                 % (max(1, a.frames) if not a.file else 100000))

    server = GstRtspServer.RTSPServer()
    server.set_address(a.address)
    server.set_service(str(a.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( %s%s )" % (video, audio))
    factory.set_shared(False)
    if a.protocols == "tcp":
        factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    elif a.protocols == "udp":
        factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)

    if a.user:
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        auth.add_digest(a.user, a.password, token)
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_permission_for_role("viewer", "media.factory.access", True)
        perms.add_permission_for_role("viewer", "media.factory.construct", True)
        factory.set_permissions(perms)

    # Access units that really went out: RTP packets of the video payloader with the marker bit.
    sent = [0]

    def count(buf):
        if buf.get_size() > 1 and buf.extract_dup(1, 1)[0] & 0x80:
            sent[0] += 1

    def on_video_packet(pad, info):
        if info.type & Gst.PadProbeType.BUFFER_LIST:
            lst = info.get_buffer_list()
            for i in range(lst.length()):
                count(lst.get(i))
        else:
            count(info.get_buffer())
        return Gst.PadProbeReturn.OK

    def on_media(factory, media):
        pay = media.get_element().get_by_name("pay0")
        pay.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, on_video_packet)

    factory.connect("media-configure", on_media)
    server.get_mount_points().add_factory("/live", factory)
    if server.attach(None) == 0:
        print("FAILED to listen on %s:%d" % (a.address, a.port), flush=True)
        sys.exit(1)
    print("READY %d" % server.get_bound_port(), flush=True)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()
    if a.count_file:
        with open(a.count_file, "w") as f:
            f.write("%d\n" % sent[0])


if __name__ == "__main__":
    main()
