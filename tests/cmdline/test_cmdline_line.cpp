/* test_cmdline_line.cpp -- the transcoder command line: exact lines for sources and targets, the result
 * codes of a start in their order, the start and error log lines, and the faults the builder guards
 * against (locale, quotes and line breaks, the device query, the SRT muxer, the length limit). Runs
 * against a recording stand-in for the engine core, so nothing is forked. */
#include <cfloat>
#include <climits>
#include <cmath>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "cmdline_test_util.h"
#include "fake_core.h"
#include "ruxo.h"
#include "ruxo_cmdline_internal.h"

namespace {

class CmdLine : public ::testing::Test {
protected:
    TempDataDir data;
    // Every test starts with all slots free, log level 0 and the data folder pointing at a fresh
    // temporary folder. A line therefore carries no "-v" prefix unless the test raises
    // g_cfg.nLogLevel.
    void SetUp() override { fakeEngineReset(RUXO_MAX_SLOTS, 0, data.path().c_str()); }

    /* What one source appends to a line that already holds `before`, or "ERR<code>". */
    std::string in(const RUXO_SOURCE_A& s, int iChannel = 0, const std::string& before = "")
    {
        // The builders append to the string they are given. Passing the line built so far as
        // `before` exercises the options that look back at earlier text, such as markers that
        // suppress codec defaults; only the newly added part is returned.
        std::string line = before;
        int rc = _ruxoMakeInputArg(iChannel, &s, line, 0);
        if (rc != 0)
            return "ERR" + std::to_string(rc);
        return line.substr(before.size());
    }
    /* What one target appends to a line that already holds `before`, or "ERR<code>". */
    std::string out(const RUXO_TARGET_A& t, int iChannel = 0, const std::string& before = "")
    {
        std::string line = before;
        int rc = _ruxoMakeOutputArg(iChannel, &t, line, 0);
        if (rc != 0)
            return "ERR" + std::to_string(rc);
        return line.substr(before.size());
    }
    /* The line a start hands to the process start, or "ERR<code>". */
    std::string start(const RUXO_SOURCE_A* s, int ns, const RUXO_TARGET_A* t, int nt, int iChannel = 0)
    {
        // Cleared so that the single recorded start checked below belongs to this call.
        g_fakeStarts.clear();
        int rc = ruxoTranscodeMA(iChannel, s, ns, t, nt, 0);
        if (rc != 0)
            return "ERR" + std::to_string(rc);
        EXPECT_EQ(g_fakeStarts.size(), 1u);
        // Set back to idle by hand: a successful fake start leaves the slot running, and the next
        // start on the same channel would fail with -3.
        g_procChannels[iChannel].state = RUXO_STATE_IDLE;
        return g_fakeStarts.empty() ? "" : g_fakeStarts.back().line;
    }
};

// setVideo takes width, height, frame rate, key-frame interval in seconds, quality, kbps and
// interlacing in that order, as the tables below use it. Here that is 1280x720 at 25 fps, interval
// 50, and 2500 kbps.
RUXO_TARGET_A rtmpWorkedExample()
{
    RUXO_TARGET_A t = makeTarget(RUXO_FORMAT_RTMP, "rtmp://192.0.2.1/live/key");
    setAudio(t, RUXO_AUDIO_AAC, 2, 44100, 128);
    setVideo(t, RUXO_VIDEO_H264, 1280, 720, 25, 50, 0, 2500);
    return t;
}

/* ---- the worked examples -------------------------------------------------------------------- */

/* The key-frame interval counts seconds: 50 at 25 frames a second forces a key frame every 50 s and
 * lets the encoder go 2500 frames on its own; the HLS target's 4 s at the source's rate, 960. */
TEST_F(CmdLine, WorkedExamplesGiveTheirExactOptions)
{
    // A bit rate brings constant-rate options with a buffer equal to the rate. -g is twice the
    // interval's frames: 2 × 50 s × 25 fps = 2500.
    EXPECT_EQ(out(rtmpWorkedExample()),
              "-c:a aac -ac 2 -ar 44100 -b:a 128k -c:v libx264 -b:v 2500k -maxrate:v 2500k -nal-hrd cbr "
              "-bufsize:v 2500k -s 1280x720 -r 25 -force_key_frames \"expr:gte(t,n_forced*50)\" -sc_threshold 0 "
              "-g 2500 -pix_fmt yuv420p -preset:v faster -f flv \"rtmp://192.0.2.1/live/key\" ");

    // HLS takes its interval from "-hls_time", here 4 s, instead of the record's interval 0. At
    // the source's rate, which counts as 120 fps, -g is 2 × 4 × 120 = 960. H.265 repeats that
    // value in -keyint_min.
    RUXO_TARGET_A hls = makeTarget(RUXO_FORMAT_HLS, "/var/www/live/index.m3u8", "-hls_time 4 -hls_list_size 5");
    setVideo(hls, RUXO_VIDEO_H265, 1920, 1080, 0, 0, 50, 0);
    // Quality 50 maps to CRF 51 × 50 / 99 = 25.76, which is written with one decimal as 25.8.
    EXPECT_EQ(out(hls),
              "-an -c:v libx265 -crf 25.8 -s 1920x1080 -force_key_frames \"expr:gte(t,n_forced*4)\" -sc_threshold 0 "
              "-g 960 -keyint_min 960 -forced-idr 1 -hls_time 4 -hls_list_size 5 "
              "-pix_fmt yuv420p -preset:v faster -f hls -y \"/var/www/live/index.m3u8\" ");
}

TEST_F(CmdLine, WholeLineIsPrefixThenSourcesThenTargets)
{
    // Any level above 0 puts "-v <level> " at the very front of the line.
    g_cfg.nLogLevel = 32;
    // Sources come in array order, then targets. The local file gets "-re" in front of its "-i"
    // and the RTSP stream does not.
    RUXO_SOURCE_A s[2] = {makeSource(RUXO_FORMAT_GENERAL, "/media/clip.mp4"),
                          makeSource(RUXO_FORMAT_GENERAL, "rtsp://192.0.2.10/cam")};
    RUXO_TARGET_A t[2] = {rtmpWorkedExample(), makeTarget(RUXO_FORMAT_UDP, "udp://239.0.0.1:5000")};
    // MPEG-2 without quality or bit rate falls back to "-qmin:v 2". A UDP target's name stands
    // unquoted.
    setVideo(t[1], RUXO_VIDEO_MP2, 720, 576);
    EXPECT_EQ(start(s, 2, t, 2),
              "-v 32 -re -i \"/media/clip.mp4\" -i \"rtsp://192.0.2.10/cam\" "
              "-c:a aac -ac 2 -ar 44100 -b:a 128k -c:v libx264 -b:v 2500k -maxrate:v 2500k -nal-hrd cbr "
              "-bufsize:v 2500k -s 1280x720 -r 25 -force_key_frames \"expr:gte(t,n_forced*50)\" -sc_threshold 0 "
              "-g 2500 -pix_fmt yuv420p -preset:v faster -f flv \"rtmp://192.0.2.1/live/key\" "
              "-an -c:v mpeg2video -qmin:v 2 -s 720x576 -f mpegts udp://239.0.0.1:5000 ");
}

TEST_F(CmdLine, NoRecordsGiveOnlyThePrefix)
{
    // With no records and logging off the start still goes through with an empty line. Negative
    // counts are treated like zero.
    EXPECT_EQ(start(nullptr, 0, nullptr, 0), "");
    g_cfg.nLogLevel = 1;
    EXPECT_EQ(start(nullptr, -3, nullptr, -1), "-v 1 ");
}

/* ---- sources -------------------------------------------------------------------------------- */

TEST_F(CmdLine, SourceTable)
{
    // A device name is split at its first '?', and each key=value pair after it becomes "-key
    // value" ahead of "-f v4l2 ... -i". A source's option string always goes in front of
    // everything else of that source. An "rtspt" scheme in any letter case is rewritten to "rtsp"
    // with "-rtsp_transport tcp". "-re" is added for files and for HTTP, FTP and SFTP names, but
    // not for RTSP, UDP, SRT or ".sdp" names.
    struct Case {
        RUXO_FORMAT format;
        const char* name;
        const char* params;
        const char* expected;
    } cases[] = {
        {RUXO_FORMAT_DEVICE, "/dev/video0?input_format=mjpeg", nullptr, "-f v4l2 -input_format mjpeg -i /dev/video0 "},
        {RUXO_FORMAT_DEVICE, "/dev/video0?input_format=mjpeg&framerate=30", "",
         "-f v4l2 -input_format mjpeg -framerate 30 -i /dev/video0 "},
        {RUXO_FORMAT_DEVICE, "/dev/video0", nullptr, "-f v4l2 -i /dev/video0 "},
        /* the device path ends at the first '?', also when a value holds another one */
        {RUXO_FORMAT_DEVICE, "/dev/video1?standard=PAL?x&video_size=640x480", nullptr,
         "-f v4l2 -standard PAL -x -video_size 640x480 -i /dev/video1 "},
        {RUXO_FORMAT_DEVICE, "/dev/video0?input_format=yuyv422", "-thread_queue_size 64",
         "-thread_queue_size 64 -f v4l2 -input_format yuyv422 -i /dev/video0 "},
        {RUXO_FORMAT_GENERAL, "RTSPT://192.0.2.10/live", nullptr, "-rtsp_transport tcp -i \"rtsp://192.0.2.10/live\" "},
        {RUXO_FORMAT_GENERAL, "rtspT://192.0.2.10/a?b=1", nullptr,
         "-rtsp_transport tcp -i \"rtsp://192.0.2.10/a?b=1\" "},
        {RUXO_FORMAT_GENERAL, "rtsp://192.0.2.10/live", nullptr, "-i \"rtsp://192.0.2.10/live\" "},
        {RUXO_FORMAT_GENERAL, "/media/clip.mp4", nullptr, "-re -i \"/media/clip.mp4\" "},
        {RUXO_FORMAT_GENERAL, "/media/cam.SDP", nullptr, "-i \"/media/cam.SDP\" "},
        {RUXO_FORMAT_GENERAL, "udp://@:1234", nullptr, "-i \"udp://@:1234\" "},
        {RUXO_FORMAT_GENERAL, "http://192.0.2.5/live/index.M3U8", nullptr,
         "-re -i \"http://192.0.2.5/live/index.M3U8\" "},
        {RUXO_FORMAT_GENERAL, "http://192.0.2.5/list.m3u", nullptr, "-re -i \"http://192.0.2.5/list.m3u\" "},
        {RUXO_FORMAT_GENERAL, "FTP://192.0.2.5/a.ts", nullptr, "-re -i \"FTP://192.0.2.5/a.ts\" "},
        {RUXO_FORMAT_GENERAL, "sftp://192.0.2.5/a.ts", nullptr, "-re -i \"sftp://192.0.2.5/a.ts\" "},
        {RUXO_FORMAT_GENERAL, "/media/a.mp4", "-stream_loop -1", "-stream_loop -1 -re -i \"/media/a.mp4\" "},
        {RUXO_FORMAT_NULL, "srt://192.0.2.5:9000", nullptr, "-i \"srt://192.0.2.5:9000\" "},
        {RUXO_FORMAT_DECKLINK, "DeckLink Mini Recorder", "-format_code Hp50",
         "-format_code Hp50 -f decklink -i \"DeckLink Mini Recorder\" "},
        {RUXO_FORMAT_NDI, "STUDIO (Cam 1)", nullptr, "-f libndi_newtek -i \"STUDIO (Cam 1)\" "},
        /* line breaks in an option string become blanks */
        {RUXO_FORMAT_GENERAL, "/media/a.mp4", "-ss 5\r\n-t 10", "-ss 5  -t 10 -re -i \"/media/a.mp4\" "},
        {RUXO_FORMAT_GENERAL, nullptr, nullptr, "ERR-7"},
        {RUXO_FORMAT_GENERAL, "", "-re", "ERR-7"},
        {RUXO_FORMAT_DECKLINK, "", nullptr, "ERR-7"},
        {RUXO_FORMAT_NDI, nullptr, nullptr, "ERR-7"},
        {RUXO_FORMAT_DEVICE, "", nullptr, "ERR-7"},
        /* a name that would leave its quotes or split the line */
        {RUXO_FORMAT_GENERAL, "/media/a\" -f null \"b.mp4", nullptr, "ERR-7"},
        {RUXO_FORMAT_GENERAL, "/media/a\nb.mp4", nullptr, "ERR-7"},
        {RUXO_FORMAT_DEVICE, "/dev/video0\r", nullptr, "ERR-7"},
        {RUXO_FORMAT_NDI, "CAM \"1\"", nullptr, "ERR-7"},
        /* a device stands unquoted: a blank, a tab or a single quote would change the arguments */
        {RUXO_FORMAT_DEVICE, "/dev/video0?x=1 -y /any/file", nullptr, "ERR-7"},
        {RUXO_FORMAT_DEVICE, "/dev/video0\t-y", nullptr, "ERR-7"},
        {RUXO_FORMAT_DEVICE, "/dev/video0?standard='PAL'", nullptr, "ERR-7"},
        /* quoted names keep their blanks and single quotes */
        {RUXO_FORMAT_GENERAL, "/media/my clip's.mp4", nullptr, "-re -i \"/media/my clip's.mp4\" "},
        {RUXO_FORMAT_NDI, "STUDIO 'B' (Cam 2)", nullptr, "-f libndi_newtek -i \"STUDIO 'B' (Cam 2)\" "},
    };
    // Each case appends one source on channel 0 and compares the whole appended text. A missing or
    // empty name, or one holding a double quote or a line break, gives -7 for every source format.
    for (const Case& c : cases) {
        RUXO_SOURCE_A s = makeSource(c.format, c.name, c.params);
        EXPECT_EQ(in(s), c.expected) << "name " << (c.name ? c.name : "(null)");
    }
}

// The device source looks for '?' only in its own name. The earlier source's option string and URL
// both hold '?' and come through whole.
TEST_F(CmdLine, DeviceSourceCutsNothingWrittenBefore)
{
    RUXO_SOURCE_A s[2] = {makeSource(RUXO_FORMAT_GENERAL, "http://192.0.2.5/live?x=1", "-headers a?b"),
                          makeSource(RUXO_FORMAT_DEVICE, "/dev/video0")};
    EXPECT_EQ(start(s, 2, nullptr, 0), "-headers a?b -i \"http://192.0.2.5/live?x=1\" -f v4l2 -i /dev/video0 ");
}

// An RTP source with no name reads a session description written to <data>/log/ruxo_<channel+1,
// three digits>_in.sdp, so channel 2 gives ruxo_003_in.sdp. The description lists video on its
// local port with payload 96 and audio on its port with payload 97, and the option string goes
// ahead of "-i".
TEST_F(CmdLine, NativeRtpSourceReadsItsWrittenDescription)
{
    RUXO_SOURCE_A s = makeSource(RUXO_FORMAT_RTP, nullptr, "-reorder_queue_size 100");
    s.video.attr.codec = RUXO_VIDEO_H264;
    s.video.rtp.usSrcPort = 5004;
    s.audio.attr.codec = RUXO_AUDIO_AAC;
    s.audio.attr.nSampleRate = 48000;
    s.audio.attr.nChannel = 2;
    s.audio.rtp.usSrcPort = 5006;
    std::string sdp = data.path() + "/log/ruxo_003_in.sdp";
    EXPECT_EQ(in(s, 2), "-reorder_queue_size 100 -i \"" + sdp + "\" ");

    EXPECT_EQ(ruxotest::readFile(sdp),
              "v=0\no=- 0 0 IN IPV4 0.0.0.0\ns=Zembrax\nt=0 0\n"
              "c=IN IP4 0.0.0.0\nm=video 5004 RTP/AVP 96\na=rtpmap:96 h264/90000\n"
              "c=IN IP4 0.0.0.0\nm=audio 5006 RTP/AVP 97\na=rtpmap:97 MP4A-LATM/48000/2\n"
              "a=rtpmap:97 MP4A-LATM/48000/2\n\n");
}

// Three different faults all give -6: no local video port (even when a name is given), a
// description file that cannot be created, and an audio codec with no description name.
TEST_F(CmdLine, NativeRtpSourceFailures)
{
    /* no local video port: -6 whatever the name */
    RUXO_SOURCE_A s = makeSource(RUXO_FORMAT_RTP, "rtp://192.0.2.1:5004");
    s.video.attr.codec = RUXO_VIDEO_H264;
    s.audio.rtp.usSrcPort = 5006;
    EXPECT_EQ(in(s), "ERR-6");

    /* the description cannot be written: no log folder */
    s.video.rtp.usSrcPort = 5004;
    // Points the data folder at a path without a log folder, so the description file cannot be
    // created there.
    snprintf(g_cfg.szDataPath, sizeof g_cfg.szDataPath, "%s/missing", data.path().c_str());
    EXPECT_EQ(in(s), "ERR-6");

    /* a codec the description has no name for */
    snprintf(g_cfg.szDataPath, sizeof g_cfg.szDataPath, "%s", data.path().c_str());
    s.audio.attr.codec = RUXO_AUDIO_AMR;
    EXPECT_EQ(in(s), "ERR-6");
}

/* ---- targets -------------------------------------------------------------------------------- */

TEST_F(CmdLine, RateControlTable)
{
    // Quality q from 1 to 100 maps linearly onto CRF 51 down to 0, as the 100, 1 and 50 rows show.
    // Without a quality, software encoders get their own default CRF, hardware encoders and AV1
    // get none, and the MPEG-4 family gets "-qmin:v 2". For MPEG-2 and MPEG-4 a quality becomes
    // "-qmin <q> -qmax 51.0" instead.
    struct Case {
        RUXO_CODEC codec;
        int quality, kbps, mux;
        const char* params;
        const char* expected; /* the options between "-c:v <name> " and the codec defaults */
    } cases[] = {
        {RUXO_VIDEO_H264, 50, 0, 0, nullptr, "-crf 25.8 "},
        {RUXO_VIDEO_H264, 100, 0, 0, nullptr, "-crf 0.0 "},
        {RUXO_VIDEO_H264, 1, 0, 0, nullptr, "-crf 51.0 "},
        {RUXO_VIDEO_AV1, 50, 0, 0, nullptr, "-crf 25.8 "},
        {RUXO_VIDEO_MP2, 50, 0, 0, nullptr, "-qmin 25.8 -qmax 51.0 "},
        {RUXO_VIDEO_H264, 0, 0, 0, nullptr, "-crf 23 "},
        {RUXO_VIDEO_H265, 0, 0, 0, nullptr, "-crf 28 "},
        {RUXO_VIDEO_VP8, 0, 0, 0, nullptr, "-crf 32 "},
        {RUXO_VIDEO_VP9, 0, 0, 0, nullptr, "-crf 32 "},
        {RUXO_VIDEO_NV264, 0, 0, 0, nullptr, ""},
        {RUXO_VIDEO_NV265, 0, 0, 0, nullptr, ""},
        {RUXO_VIDEO_QSV264, 0, 0, 0, nullptr, ""},
        {RUXO_VIDEO_QSV265, 0, 0, 0, nullptr, ""},
        {RUXO_VIDEO_AV1, 0, 0, 0, nullptr, ""},
        {RUXO_VIDEO_MP4, 0, 0, 0, nullptr, "-qmin:v 2 "},
        {RUXO_VIDEO_MJPEG, 0, 0, 0, nullptr, "-qmin:v 2 "},
        {RUXO_VIDEO_H264, 50, 2000, 0, nullptr, "-crf 25.8 -b:v 2000k -maxrate:v 2000k -nal-hrd cbr -bufsize:v 2000k "},
        {RUXO_VIDEO_NV265, 0, 2000, 0, nullptr, "-b:v 2000k -maxrate:v 2000k -cbr 1 -bufsize:v 2000k "},
        {RUXO_VIDEO_MP4, 0, 2000, 3000, nullptr, "-b:v 2000k -maxrate:v 2000k -bufsize:v 2000k -muxrate 3000k "},
        {RUXO_VIDEO_MP4, 0, 2000, 3000, "-bitrate 3000000",
         "-b:v 2000k -maxrate:v 2000k -bufsize:v 200k -muxrate 3000k "},
        {RUXO_VIDEO_MP4, 0, 2000, 0, "-bitrate 3000000", "-b:v 2000k -maxrate:v 2000k -bufsize:v 2000k "},
        {RUXO_VIDEO_MP4, 50, 0, 3000, nullptr, "-qmin 25.8 -qmax 51.0 "},
    };
    // A bit rate adds -b:v, -maxrate:v and -bufsize:v at that rate, plus an encoder-specific
    // constant-rate switch. A mux rate adds -muxrate. With "-bitrate" in the option string the
    // buffer drops to a tenth (200k for 2000 kbps), but only when a mux rate is also set.
    for (const Case& c : cases) {
        RUXO_TARGET_A t = makeTarget(RUXO_FORMAT_UDP, "udp://127.0.0.1:5000", c.params);
        setVideo(t, c.codec, 0, 0, 0, 0, c.quality, c.kbps);
        t.nKbpsMux = c.mux;
        std::string got = out(t);
        // Only the head of the output is compared, because codec defaults and the output name
        // follow it. The encoder name comes from getCodecName rather than being written into each
        // row.
        std::string head = std::string("-an -c:v ") + getCodecName(c.codec) + " " + c.expected;
        EXPECT_EQ(got.substr(0, head.size()), head) << "codec " << c.codec << " q " << c.quality << " kbps " << c.kbps;
    }
}

TEST_F(CmdLine, SizeAndFrameRate)
{
    // A side below 8 is raised to 8 (4x2 gives 8x8). A size is written only when both sides are
    // set. Only the width's low 16 bits count, so 65536 + 640 gives 640. 23.976 and 29.97 fps get
    // ffmpeg's NTSC names, 59.94 gets 60000/1001, other positive rates their general form, and 0
    // or a negative rate nothing.
    struct Case {
        int width, height;
        float fps;
        const char* expected; /* after "-an -c:v mpeg4 -qmin:v 2 ", before the output */
    } cases[] = {
        {4, 2, 0, "-s 8x8 "},
        {1280, 0, 0, ""},
        {65536 + 640, 480, 0, "-s 640x480 "},
        {0, 0, 23.976f, "-r ntsc-film "},
        {0, 0, 29.97f, "-r ntsc "},
        {0, 0, 59.94f, "-r 60000/1001 "},
        {0, 0, 30, "-r 30 "},
        {0, 0, 12.5f, "-r 12.5 "},
        {0, 0, -1, ""},
    };
    for (const Case& c : cases) {
        RUXO_TARGET_A t = makeTarget(RUXO_FORMAT_UDP, "udp://127.0.0.1:5000");
        setVideo(t, RUXO_VIDEO_MP4, c.width, c.height, c.fps);
        EXPECT_EQ(out(t), std::string("-an -c:v mpeg4 -qmin:v 2 ") + c.expected + "-f mpegts udp://127.0.0.1:5000 ")
            << "w " << c.width << " h " << c.height << " fps " << c.fps;
    }
}

/* Key frames every k seconds of output whatever the rate: forced at each multiple of k, and the
 * encoder's own limit (-g) twice the interval's frames (at 120 frames a second for the source's own
 * rate), so that it adds none in between; what some encoders need besides. */
TEST_F(CmdLine, KeyFramesEveryIntervalInSeconds)
{
    const std::string kForced2 = "-force_key_frames \"expr:gte(t,n_forced*2)\" ";
    // -g is twice the interval's frames, rounded up: ceil(2 × 2 × 29.97) = ceil(119.88) = 120, and
    // ceil(2 × 1 × 0.1) = 1. A rate of 0 or NaN counts as 120 fps, giving 480 for 2 s. Any value
    // above 1000000 is capped there, and an interval of 0 or less writes no key-frame options at
    // all. HLS uses "-hls_time" first, then the interval, then 5 s: 2 × 4 × 25 = 200, 2 × 3 × 120
    // = 720, 2 × 5 × 120 = 1200.
    struct Case {
        const char* why;
        RUXO_FORMAT format;
        RUXO_CODEC codec;
        float fps;
        int k;
        const char* params;
        std::string expected; /* the key-frame options; empty: none at all */
    } cases[] = {
        {"a known rate", RUXO_FORMAT_UDP, RUXO_VIDEO_H264, 25, 2, nullptr, kForced2 + "-sc_threshold 0 -g 100 "},
        {"the source's rate", RUXO_FORMAT_UDP, RUXO_VIDEO_H264, 0, 2, nullptr, kForced2 + "-sc_threshold 0 -g 480 "},
        {"a rate that is no number", RUXO_FORMAT_UDP, RUXO_VIDEO_H264, NAN, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 480 "},
        {"a fractional rate rounds up", RUXO_FORMAT_UDP, RUXO_VIDEO_H264, 29.97f, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 120 "},
        {"a slow rate", RUXO_FORMAT_UDP, RUXO_VIDEO_H264, 0.1f, 1, nullptr,
         "-force_key_frames \"expr:gte(t,n_forced*1)\" -sc_threshold 0 -g 1 "},
        {"an interval beyond any encoder's reach", RUXO_FORMAT_UDP, RUXO_VIDEO_H264, 25, INT_MAX, nullptr,
         "-force_key_frames \"expr:gte(t,n_forced*" + std::to_string(INT_MAX) + ")\" -sc_threshold 0 -g 1000000 "},
        {"a rate beyond any encoder's reach", RUXO_FORMAT_UDP, RUXO_VIDEO_H264, FLT_MAX, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 1000000 "},
        {"no interval", RUXO_FORMAT_UDP, RUXO_VIDEO_H264, 25, 0, nullptr, ""},
        {"a negative interval", RUXO_FORMAT_UDP, RUXO_VIDEO_H264, 25, -3, nullptr, ""},
        {"RTMP without an interval", RUXO_FORMAT_RTMP, RUXO_VIDEO_H264, 25, 0, nullptr, ""},
        /* HLS: the seconds of "-hls_time", or the interval, or 5 */
        {"HLS without either", RUXO_FORMAT_HLS, RUXO_VIDEO_H264, 0, 0, nullptr,
         "-force_key_frames \"expr:gte(t,n_forced*5)\" -sc_threshold 0 -g 1200 "},
        {"HLS segment time", RUXO_FORMAT_HLS, RUXO_VIDEO_H264, 25, 50, "-hls_time 4",
         "-force_key_frames \"expr:gte(t,n_forced*4)\" -sc_threshold 0 -g 200 "},
        {"HLS with an interval", RUXO_FORMAT_HLS, RUXO_VIDEO_H264, 0, 3, nullptr,
         "-force_key_frames \"expr:gte(t,n_forced*3)\" -sc_threshold 0 -g 720 "},
        /* the MPEG-1/2/4 family: no key frame at a cut, at most 600 frames */
        {"MPEG-2", RUXO_FORMAT_UDP, RUXO_VIDEO_MP2, 25, 2, nullptr, kForced2 + "-sc_threshold 1000000000 -g 100 "},
        {"MPEG-4 at the source's rate", RUXO_FORMAT_UDP, RUXO_VIDEO_MP4, 0, 5, nullptr,
         "-force_key_frames \"expr:gte(t,n_forced*5)\" -sc_threshold 1000000000 -g 600 "},
        {"MPEG-1", RUXO_FORMAT_UDP, RUXO_VIDEO_MP1, 25, 30, nullptr,
         "-force_key_frames \"expr:gte(t,n_forced*30)\" -sc_threshold 1000000000 -g 600 "},
        {"H.261", RUXO_FORMAT_UDP, RUXO_VIDEO_H261, 25, 2, nullptr, kForced2 + "-sc_threshold 1000000000 -g 100 "},
        {"H.263", RUXO_FORMAT_UDP, RUXO_VIDEO_H263, 25, 2, nullptr, kForced2 + "-sc_threshold 1000000000 -g 100 "},
        {"H.263+", RUXO_FORMAT_UDP, RUXO_VIDEO_H263P, 25, 2, nullptr, kForced2 + "-sc_threshold 1000000000 -g 100 "},
        {"FLV", RUXO_FORMAT_UDP, RUXO_VIDEO_FLV, 60, 10, nullptr,
         "-force_key_frames \"expr:gte(t,n_forced*10)\" -sc_threshold 1000000000 -g 600 "},
        {"MJPEG", RUXO_FORMAT_UDP, RUXO_VIDEO_MJPEG, 25, 2, nullptr, kForced2 + "-sc_threshold 1000000000 -g 100 "},
        /* encoders that make key frames at cuts of their own accord */
        {"H.265", RUXO_FORMAT_UDP, RUXO_VIDEO_H265, 25, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 100 -keyint_min 100 -forced-idr 1 "},
        {"AV1", RUXO_FORMAT_UDP, RUXO_VIDEO_AV1, 25, 2, nullptr, kForced2 + "-sc_threshold 0 -g 100 -keyint_min 100 "},
        {"VP8", RUXO_FORMAT_UDP, RUXO_VIDEO_VP8, 25, 2, nullptr, kForced2 + "-sc_threshold 0 -g 100 "},
        {"VP9", RUXO_FORMAT_UDP, RUXO_VIDEO_VP9, 25, 2, nullptr, kForced2 + "-sc_threshold 0 -g 100 "},
        /* hardware encoders: a forced key frame is an IDR frame only when asked for */
        {"NVENC H.264", RUXO_FORMAT_UDP, RUXO_VIDEO_NV264, 25, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 100 -forced-idr 1 "},
        {"NVENC HEVC", RUXO_FORMAT_UDP, RUXO_VIDEO_NV265, 25, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 100 -forced-idr 1 "},
        {"QuickSync H.264", RUXO_FORMAT_UDP, RUXO_VIDEO_QSV264, 25, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 100 -forced_idr 1 "},
        {"QuickSync HEVC", RUXO_FORMAT_UDP, RUXO_VIDEO_QSV265, 25, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 100 -forced_idr 1 "},
        {"QuickSync VP9", RUXO_FORMAT_UDP, RUXO_VIDEO_QSVVP9, 25, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 100 -forced_idr 1 "},
        {"QuickSync MPEG-2", RUXO_FORMAT_UDP, RUXO_VIDEO_QSVMPG, 25, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 100 -forced_idr 1 "},
        {"AMF H.264", RUXO_FORMAT_UDP, RUXO_VIDEO_AMF264, 25, 2, nullptr, kForced2 + "-sc_threshold 0 -g 100 "},
        /* a playout device names no encoder: the common options only */
        {"DeckLink with H.265", RUXO_FORMAT_DECKLINK, RUXO_VIDEO_H265, 25, 2, nullptr,
         kForced2 + "-sc_threshold 0 -g 100 "},
        {"NDI with MPEG-2", RUXO_FORMAT_NDI, RUXO_VIDEO_MP2, 0, 1, nullptr,
         "-force_key_frames \"expr:gte(t,n_forced*1)\" -sc_threshold 0 -g 240 "},
        /* a copied stream has no key frames of ours */
        {"copy", RUXO_FORMAT_UDP, RUXO_VIDEO_COPY, 25, 2, nullptr, ""},
    };
    // The MPEG-family encoders (the MPEG, H.261/H.263, FLV and MJPEG rows) get a scene-cut
    // threshold of 1000000000 and -g capped at 600. That is why MPEG-4 at 120 fps × 5 s × 2 =
    // 1200, MPEG-1 at 1500, and FLV at 1200 all read 600. DeckLink and NDI name no encoder, so
    // their MPEG-2 row gets neither that cap nor any extras, and 2 × 1 × 120 = 240 stands.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // HLS rows need a playlist name; every other format takes the UDP address.
        RUXO_TARGET_A t = makeTarget(c.format, c.format == RUXO_FORMAT_HLS ? "/live/a.m3u8" : "udp://127.0.0.1:5000",
                                     c.params);
        setVideo(t, c.codec, 0, 0, c.fps, c.k);
        std::string got = out(t);
        // An empty expectation only checks that neither "-force_key_frames" nor "-g " appears
        // anywhere in the output.
        if (c.expected.empty()) {
            EXPECT_EQ(got.find("-force_key_frames"), std::string::npos) << got;
            EXPECT_EQ(got.find("-g "), std::string::npos) << got;
            continue;
        }
        // The options must form one contiguous block that is not repeated later. When an option
        // string is given, it must begin exactly where the block ends.
        size_t at = got.find(c.expected);
        ASSERT_NE(at, std::string::npos) << got;
        /* written once, right after the rate options and before the option string */
        EXPECT_EQ(got.find("-force_key_frames", at + 1), std::string::npos) << got;
        EXPECT_EQ(got.find("-sc_threshold", at + c.expected.size()), std::string::npos) << got;
        if (c.params != nullptr) {
            EXPECT_EQ(got.find(c.params), at + c.expected.size()) << got;
        }
    }
}

TEST_F(CmdLine, ResizeInAnEarlierTargetSuppressesSizeForLaterOnes)
{
    // The size check looks at the line built before each target. The first target keeps its own
    // "-s", because its "-resize" is written after it. The second target then finds "-resize" and
    // leaves out its "-s".
    RUXO_TARGET_A t[2] = {makeTarget(RUXO_FORMAT_UDP, "udp://127.0.0.1:5000", "-resize 640x360"),
                          makeTarget(RUXO_FORMAT_UDP, "udp://127.0.0.1:5002")};
    setVideo(t[0], RUXO_VIDEO_MP4, 1280, 720);
    setVideo(t[1], RUXO_VIDEO_MP4, 1280, 720);
    EXPECT_EQ(start(nullptr, 0, t, 2),
              "-an -c:v mpeg4 -qmin:v 2 -s 1280x720 -resize 640x360 -f mpegts udp://127.0.0.1:5000 "
              "-an -c:v mpeg4 -qmin:v 2 -f mpegts udp://127.0.0.1:5002 ");
}

TEST_F(CmdLine, AudioOptions)
{
    RUXO_TARGET_A t = makeTarget(RUXO_FORMAT_GENERAL, "/tmp/out.mp4");
    // Audio copy writes only "-c:a copy" and ignores channels, sample rate and bit rate. With no
    // video set, the target gets "-vn", and a file name gets "-y".
    setAudio(t, RUXO_AUDIO_COPY, 2, 48000, 192);
    EXPECT_EQ(out(t), "-c:a copy -vn -y \"/tmp/out.mp4\" ");
    // AMR's encoder text already carries "-ab 12200", and a bit rate of 0 adds nothing more.
    setAudio(t, RUXO_AUDIO_AMR, 1, 8000, 0);
    EXPECT_EQ(out(t), "-c:a libamr_nb -ab 12200 -ac 1 -ar 8000 -vn -y \"/tmp/out.mp4\" ");
    setAudio(t, RUXO_AUDIO_HEAAC, 2, 48000, 64);
    EXPECT_EQ(out(t), "-c:a libfdk_aac -ac 2 -ar 48000 -b:a 64k -vn -y \"/tmp/out.mp4\" ");
    // Zero channels and a zero sample rate are left out, leaving only the codec and bit rate.
    setAudio(t, RUXO_AUDIO_MP3, 0, 0, 96);
    EXPECT_EQ(out(t), "-c:a libmp3lame -b:a 96k -vn -y \"/tmp/out.mp4\" ");
    // Video copy drops size, rate, interval, quality and bit rate alike, and "-c:v copy" takes the
    // place of "-vn".
    setVideo(t, RUXO_VIDEO_COPY, 1280, 720, 25, 50, 50, 2000);
    EXPECT_EQ(out(t), "-c:a libmp3lame -b:a 96k -c:v copy -y \"/tmp/out.mp4\" ");
}

TEST_F(CmdLine, VideoOffStillGetsCodecDefaults)
{
    RUXO_TARGET_A t = makeTarget(RUXO_FORMAT_GENERAL, "/tmp/audio.mp4");
    setAudio(t, RUXO_AUDIO_AAC, 2, 48000, 128);
    t.video.attr.codec = RUXO_VIDEO_H264;
    // Disabled video with a codec chosen still brings that codec's "-pix_fmt" and "-preset:v"
    // after "-vn".
    EXPECT_EQ(out(t),
              "-c:a aac -ac 2 -ar 48000 -b:a 128k -vn -pix_fmt yuv420p -preset:v faster -y \"/tmp/audio.mp4\" ");
    /* markers anywhere in the line suppress them */
    EXPECT_EQ(out(t, 0, "-pix_fmt nv12 -preset:v slow "),
              "-c:a aac -ac 2 -ar 48000 -b:a 128k -vn -y \"/tmp/audio.mp4\" ");
    /* video enabled but no name to send it to: not taken */
    RUXO_TARGET_A h = makeTarget(RUXO_FORMAT_HTTP_MP4, "");
    setVideo(h, RUXO_VIDEO_MP4);
    // The HTTP MP4 output name is the given name plus "/<channel+1>.mp4", so an empty name on
    // channel 0 gives "/1.mp4".
    EXPECT_EQ(out(h), "-an -vn -movflags dash -f mp4 /1.mp4 ");
}

TEST_F(CmdLine, CodecDefaultsAndScanTypes)
{
    // Each encoder brings its own defaults: NVENC gets preset "default", QuickSync "medium",
    // libx264/libx265 "faster", VP9 "-cpu-used 3", and AV1 "-cpu-used 8". Each default is dropped
    // when the line built so far already holds that option. Deinterlacing adds the yadif filter
    // unless "-deint " is present. Top-first and bottom-first add interlaced encoding flags with
    // tff or bff. NDI and DeckLink write uyvy422 and no encoder name, and DeckLink marks the field
    // order with "-field_order" instead of flags.
    struct Case {
        RUXO_FORMAT format;
        RUXO_CODEC codec;
        int interlacing;
        const char* before; /* line already built */
        const char* expected;
    } cases[] = {
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_NV264, 0, "", "-an -c:v h264_nvenc -preset:v default -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_QSV265, 0, "", "-an -c:v hevc_qsv -preset:v medium -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_QSV264, 0, "-preset:v veryfast ", "-an -c:v h264_qsv -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_VP9, 0, "", "-an -c:v libvpx-vp9 -crf 32 -cpu-used 3 -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_AV1, 0, "", "-an -c:v libaom-av1 -cpu-used 8 -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_AV1, 0, "-cpu-used 4 ", "-an -c:v libaom-av1 -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_H263P, 0, "",
         "-an -c:v h263p -flags +aic -umv 1 -aiv 1 -qmin:v 2 -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_MP4, RUXO_INTERLACE_DEINT, "",
         "-an -c:v mpeg4 -qmin:v 2 -filter:v yadif -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_MP4, RUXO_INTERLACE_DEINT, "-deint ",
         "-an -c:v mpeg4 -qmin:v 2 -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_MP4, RUXO_INTERLACE_TOP_FIRST, "",
         "-an -c:v mpeg4 -qmin:v 2 -flags +ilme+ildct -top 1 -x264opts tff=1 -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_RTMP, RUXO_VIDEO_MP4, RUXO_INTERLACE_BOTTOM_FIRST, "",
         "-an -c:v mpeg4 -qmin:v 2 -flags +ilme+ildct -top 0 -x264opts bff=1 -f flv \"rtmp://h/a\" "},
        {RUXO_FORMAT_NDI, RUXO_VIDEO_H264, RUXO_INTERLACE_TOP_FIRST, "",
         "-an -pix_fmt uyvy422 -flags +ilme+ildct -top 1 -x264opts tff=1 -preset:v faster -f libndi_newtek \"rtmp://h/a\" "},
        {RUXO_FORMAT_DECKLINK, RUXO_VIDEO_MJPEG, RUXO_INTERLACE_BOTTOM_FIRST, "",
         "-an -pix_fmt uyvy422 -field_order bb -f decklink \"rtmp://h/a\" "},
    };
    for (const Case& c : cases) {
        RUXO_TARGET_A t = makeTarget(c.format, "rtmp://h/a");
        setVideo(t, c.codec, 0, 0, 0, 0, 0, 0, c.interlacing);
        EXPECT_EQ(out(t, 0, c.before), c.expected) << "codec " << c.codec;
    }
}

TEST_F(CmdLine, DeckLinkAndNdiOutputs)
{
    RUXO_TARGET_A d = makeTarget(RUXO_FORMAT_DECKLINK, "DeckLink Duo (1)");
    setAudio(d, RUXO_AUDIO_AAC, 6, 44100, 128);
    setVideo(d, RUXO_VIDEO_H264, 1920, 1080, 25, 0, 50, 0, RUXO_INTERLACE_TOP_FIRST);
    // DeckLink audio is written as 2 channels at 48000 Hz with no codec or bit rate, whatever the
    // record holds (6 channels, 44100 Hz, AAC). Quality 50 adds no CRF, since no video encoder is
    // named.
    EXPECT_EQ(out(d),
              "-ac 2 -ar 48000 -pix_fmt uyvy422 -s 1920x1080 -r 25 -field_order tt -preset:v faster "
              "-f decklink \"DeckLink Duo (1)\" ");

    RUXO_TARGET_A n = makeTarget(RUXO_FORMAT_NDI, "RUXO 1");
    setAudio(n, RUXO_AUDIO_PCM16S, 2, 48000);
    setVideo(n, RUXO_VIDEO_MP2, 1280, 720);
    // NDI keeps the record's audio codec, channels and sample rate. MPEG-2 video adds neither
    // "-qmin:v 2" nor a preset here.
    EXPECT_EQ(out(n), "-c:a pcm_s16le -ac 2 -ar 48000 -pix_fmt uyvy422 -s 1280x720 -f libndi_newtek \"RUXO 1\" ");
}

TEST_F(CmdLine, NativeRtpTargets)
{
    RUXO_TARGET_A t = makeTarget(RUXO_FORMAT_RTP, "ignored", "-tune zerolatency");
    setAudio(t, RUXO_AUDIO_AAC, 2, 48000, 128);
    t.audio.rtp.ulDstIP = ipv4("192.0.2.20");
    t.audio.rtp.usDstPort = 500;
    setVideo(t, RUXO_VIDEO_H264, 1280, 720);
    t.video.rtp.ulDstIP = ipv4("192.0.2.20");
    t.video.rtp.usDstPort = 502;
    t.video.rtp.globalHeader = OUT_OF_BAND;
    const std::string sdpOut = "-sdp_file \"" + data.path() + "/log/ruxo_001_out.sdp\" ";
    // The option string follows the video output only. AAC audio gets "-flags:a +global_header
    // -rtpflags +latm", the out-of-band video header gets "-flags +global_header", and H.264's
    // defaults stand after the last stream, just before "-sdp_file".
    EXPECT_EQ(out(t),
              "-c:a aac -ac 2 -ar 48000 -b:a 128k -vn -f rtp -flags:a +global_header -rtpflags +latm "
              "rtp://192.0.2.20:500 -c:v libx264 -crf 23 -s 1280x720 -an -f rtp -flags +global_header "
              "-tune zerolatency rtp://192.0.2.20:502 -pix_fmt yuv420p -preset:v faster " +
                  sdpOut);

    /* in band, local ports, H.263 */
    t.video.rtp.globalHeader = IN_BAND;
    t.audio.rtp.usSrcPort = 6000;
    t.video.rtp.usSrcPort = 6002;
    t.audio.attr.codec = RUXO_AUDIO_MP2;
    t.video.attr.codec = RUXO_VIDEO_H263;
    t.video.attr.nWidth = 352;
    t.video.attr.nHeight = 288;
    // In-band video gets "-flags -global_header" and H.263 adds "-rtpflags +rfc2190". A local port
    // is appended to the URL as "?localport=". MP2 audio carries no extra flags.
    EXPECT_EQ(out(t),
              "-c:a mp2 -ac 2 -ar 48000 -b:a 128k -vn -f rtp rtp://192.0.2.20:500?localport=6000 "
              "-c:v h263 -qmin:v 2 -s 352x288 -an -f rtp -flags -global_header -rtpflags +rfc2190 "
              "-tune zerolatency rtp://192.0.2.20:502?localport=6002 " +
                  sdpOut);

    /* audio without destination, video off: the option string goes nowhere */
    RUXO_TARGET_A a = makeTarget(RUXO_FORMAT_RTP, nullptr, "-tune zerolatency");
    setAudio(a, RUXO_AUDIO_AAC, 2, 48000);
    a.video.attr.codec = RUXO_VIDEO_H264;
    // H.264 still brings its defaults although no video stream is written, as with disabled video
    // on other formats.
    EXPECT_EQ(out(a), "-an -vn -pix_fmt yuv420p -preset:v faster " + sdpOut);
    /* audio off gets nothing for audio */
    RUXO_TARGET_A v = makeTarget(RUXO_FORMAT_RTP, nullptr);
    setVideo(v, RUXO_VIDEO_MP4);
    v.video.rtp.ulDstIP = ipv4("127.0.0.1");
    v.video.rtp.usDstPort = 7000;
    v.video.rtp.globalHeader = OUT_OF_BAND;
    // Channel 4 names ruxo_005_out.sdp, and with audio off no audio options or output appear.
    EXPECT_EQ(out(v, 4), "-c:v mpeg4 -qmin:v 2 -an -f rtp -flags +global_header rtp://127.0.0.1:7000 -sdp_file \"" +
                             data.path() + "/log/ruxo_005_out.sdp\" ");
}

TEST_F(CmdLine, OutputForms)
{
    // Every expected text follows "-an -vn ", since the targets carry neither stream. File, RTMP,
    // HLS, DASH, DeckLink and NDI names are quoted; files, FTP, HLS and DASH also get "-y". UDP,
    // RTP TS, HTTP and SRT names stand unquoted, and for them a blank, tab or single quote gives
    // -8. The UDP and RTP TS formats both choose rtp_mpegts or mpegts from the name's scheme. HTTP
    // MP4 and MJPEG append "/<channel+1>.mp4" or ".mjpg", so channel 4 gives "/5.mjpg".
    struct Case {
        RUXO_FORMAT format;
        const char* name;
        int iChannel;
        const char* expected; /* after "-an -vn " */
    } cases[] = {
        {RUXO_FORMAT_GENERAL, "/tmp/out.mp4", 0, "-y \"/tmp/out.mp4\" "},
        {RUXO_FORMAT_GENERAL, "rtmp://192.0.2.1/live", 0, "\"rtmp://192.0.2.1/live\" "},
        {RUXO_FORMAT_GENERAL, "ftp://192.0.2.1/out.ts", 0, "-y \"ftp://192.0.2.1/out.ts\" "},
        {RUXO_FORMAT_RTMP, "rtmp://192.0.2.1/live", 0, "-f flv \"rtmp://192.0.2.1/live\" "},
        {RUXO_FORMAT_UDP, "rtp://239.0.0.1:5000", 0, "-f rtp_mpegts rtp://239.0.0.1:5000 "},
        {RUXO_FORMAT_UDP, "udp://239.0.0.1:5000", 0, "-f mpegts udp://239.0.0.1:5000 "},
        {RUXO_FORMAT_RTPTS, "RTP://239.0.0.1:5000", 0, "-f rtp_mpegts RTP://239.0.0.1:5000 "},
        {RUXO_FORMAT_RTPTS, "udp://239.0.0.1:5000?pkt_size=1316", 0, "-f mpegts udp://239.0.0.1:5000?pkt_size=1316 "},
        {RUXO_FORMAT_HTTP, "http://0.0.0.0:8080/live.ts", 0, "-c:s copy -f mpegts http://0.0.0.0:8080/live.ts "},
        {RUXO_FORMAT_HTTP_MP4, "http://0.0.0.0:8081", 0, "-movflags dash -f mp4 http://0.0.0.0:8081/1.mp4 "},
        {RUXO_FORMAT_HTTP_MJPEG, "http://0.0.0.0:8082", 4, "-f mjpeg http://0.0.0.0:8082/5.mjpg "},
        {RUXO_FORMAT_SRT, "srt://127.0.0.1:9000", 0, "-f mpegts srt://127.0.0.1:9000 "},
        {RUXO_FORMAT_HLS, "/var/www/a.m3u8", 0, "-f hls -y \"/var/www/a.m3u8\" "},
        {RUXO_FORMAT_DASH, "/var/www/a.mpd", 0, "-f dash -y \"/var/www/a.mpd\" "},
        {RUXO_FORMAT_DECKLINK, "DeckLink Duo (1)", 0, "-f decklink \"DeckLink Duo (1)\" "},
        {RUXO_FORMAT_NDI, "RUXO 1", 0, "-f libndi_newtek \"RUXO 1\" "},
        {RUXO_FORMAT_DEVICE, "/dev/video9", 0, "ERR-10"},
        {RUXO_FORMAT_RTSP, "rtsp://0.0.0.0/a", 0, "ERR-10"},
        {static_cast<RUXO_FORMAT>(15), "x", 0, "ERR-10"},
        {RUXO_FORMAT_NULL, "x", 0, "ERR-10"},
        {RUXO_FORMAT_GENERAL, "", 0, "ERR-8"},
        {RUXO_FORMAT_GENERAL, nullptr, 0, "ERR-8"},
        {RUXO_FORMAT_GENERAL, "/tmp/a\".mp4", 0, "ERR-8"},
        {RUXO_FORMAT_UDP, "udp://127.0.0.1:5000\n-f null -", 0, "ERR-8"},
        {RUXO_FORMAT_SRT, "srt://127.0.0.1:9000\r", 0, "ERR-8"},
        /* names that stand unquoted: a blank, a tab or a single quote would change the arguments */
        {RUXO_FORMAT_UDP, "udp://127.0.0.1:1 -y /any/file", 0, "ERR-8"},
        {RUXO_FORMAT_RTPTS, "rtp://127.0.0.1:1\t-y", 0, "ERR-8"},
        {RUXO_FORMAT_HTTP, "http://0.0.0.0:8080/a b.ts", 0, "ERR-8"},
        {RUXO_FORMAT_HTTP_MP4, "http://0.0.0.0:8081/'x", 0, "ERR-8"},
        {RUXO_FORMAT_HTTP_MJPEG, "http://0.0.0.0:8082 -y", 0, "ERR-8"},
        {RUXO_FORMAT_SRT, "srt://127.0.0.1:9000?passphrase=it's", 0, "ERR-8"},
        /* quoted names keep accepting both */
        {RUXO_FORMAT_GENERAL, "/tmp/my clip's.mp4", 0, "-y \"/tmp/my clip's.mp4\" "},
        {RUXO_FORMAT_HLS, "/var/www/it's live/a.m3u8", 0, "-f hls -y \"/var/www/it's live/a.m3u8\" "},
        {RUXO_FORMAT_RTMP, "rtmp://192.0.2.1/live/a b", 0, "-f flv \"rtmp://192.0.2.1/live/a b\" "},
    };
    for (const Case& c : cases) {
        RUXO_TARGET_A t = makeTarget(c.format, c.name);
        std::string got = out(t, c.iChannel);
        // Error rows compare the code alone. All other rows get the "-an -vn " head.
        std::string want = strncmp(c.expected, "ERR", 3) == 0 ? c.expected : std::string("-an -vn ") + c.expected;
        EXPECT_EQ(got, want) << "format " << c.format;
    }
}

TEST_F(CmdLine, OptionStringStandsAfterVideoAndLineBreaksBecomeBlanks)
{
    // "\r\n" becomes two blanks, hence the double space in the expected text. The option string
    // stands between the video options and "-f flv" with the name.
    RUXO_TARGET_A t = makeTarget(RUXO_FORMAT_RTMP, "rtmp://h/a", "-tune zerolatency\r\n-bf 0");
    setVideo(t, RUXO_VIDEO_MP4);
    EXPECT_EQ(out(t), "-an -c:v mpeg4 -qmin:v 2 -tune zerolatency  -bf 0 -f flv \"rtmp://h/a\" ");
}

TEST_F(CmdLine, SrtTargetGetsAMuxerUnlessItNamesOne)
{
    RUXO_SOURCE_A file = makeSource(RUXO_FORMAT_GENERAL, "/media/a.mp4");
    RUXO_TARGET_A srt = makeTarget(RUXO_FORMAT_SRT, "srt://127.0.0.1:9000");
    RUXO_TARGET_A srtOwn = makeTarget(RUXO_FORMAT_SRT, "srt://127.0.0.1:9000", "-f mpegts -mpegts_flags system_b");

    // Without its own "-f", the SRT output gets mpegts. With one, the option string is the whole
    // muxer choice and no second "-f" is written.
    EXPECT_EQ(start(&file, 1, &srt, 1), "-re -i \"/media/a.mp4\" -an -vn -f mpegts srt://127.0.0.1:9000 ");
    EXPECT_EQ(start(&file, 1, &srtOwn, 1),
              "-re -i \"/media/a.mp4\" -an -vn -f mpegts -mpegts_flags system_b srt://127.0.0.1:9000 ");

    /* after an RTMP target: the "-f flv" there is the RTMP target's, the SRT target still needs a muxer */
    RUXO_TARGET_A two[2] = {makeTarget(RUXO_FORMAT_RTMP, "rtmp://h/a"), srt};
    EXPECT_EQ(start(&file, 1, two, 2),
              "-re -i \"/media/a.mp4\" -an -vn -f flv \"rtmp://h/a\" -an -vn -f mpegts srt://127.0.0.1:9000 ");

    /* a second source with its own "-f" neither */
    RUXO_SOURCE_A sources[2] = {file, makeSource(RUXO_FORMAT_DECKLINK, "DeckLink Mini Recorder")};
    EXPECT_EQ(start(sources, 2, &srt, 1),
              "-re -i \"/media/a.mp4\" -f decklink -i \"DeckLink Mini Recorder\" "
              "-an -vn -f mpegts srt://127.0.0.1:9000 ");
}

TEST_F(CmdLine, PixelFormatFromProfile)
{
    // The word after "-profile:v" chooses the pixel format: 422 or 444 in it give yuv422p or
    // yuv444p, a 10 or 12 adds the depth, and anything else gives yuv420p. Blanks before the word
    // are skipped, only the first "-profile:v" counts, and an empty word gives yuv420p.
    struct Case {
        const char* params;
        const char* pixFmt;
    } cases[] = {
        {"-profile:v high422", "yuv422p"},
        {"-profile:v high444", "yuv444p"},
        {"-profile:v high10", "yuv420p10"},
        {"-profile:v main10", "yuv420p10"},
        {"-profile:v main12", "yuv420p12"},
        {"-profile:v high", "yuv420p"},
        {"-profile:v   main444-12", "yuv444p12"},
        {"-profile:v main444-10", "yuv444p10"},
        {"-profile:v main422-12", "yuv422p12"},
        {"-profile:v main422-10", "yuv422p10"},
        {"-profile:v high10 -profile:v high444", "yuv420p10"},
        {"-profile:v ", "yuv420p"},
        {"-tune film", "yuv420p"},
    };
    for (const Case& c : cases) {
        RUXO_TARGET_A t = makeTarget(RUXO_FORMAT_RTMP, "rtmp://h/a", c.params);
        setVideo(t, RUXO_VIDEO_H265);
        // The chosen "-pix_fmt" comes right after the option string and before the preset.
        EXPECT_EQ(out(t), std::string("-an -c:v libx265 -crf 28 ") + c.params + " -pix_fmt " + c.pixFmt +
                              " -preset:v faster -f flv \"rtmp://h/a\" ")
            << c.params;
    }
    /* a profile word of any length is read without overrunning anything */
    std::string longWord = "-profile:v " + std::string(500, 'x') + "444";
    RUXO_TARGET_A t = makeTarget(RUXO_FORMAT_RTMP, "rtmp://h/a", longWord.c_str());
    setVideo(t, RUXO_VIDEO_H264);
    // The test expects yuv420p, so the "444" at the end of this 503-character word does not change
    // the format.
    EXPECT_NE(out(t).find("-pix_fmt yuv420p "), std::string::npos);

    /* "-pix_fmt " in a source's option string suppresses the rule */
    RUXO_SOURCE_A s = makeSource(RUXO_FORMAT_GENERAL, "/media/a.mp4", "-pix_fmt yuv422p");
    RUXO_TARGET_A h = makeTarget(RUXO_FORMAT_RTMP, "rtmp://h/a", "-profile:v high422");
    setVideo(h, RUXO_VIDEO_H264);
    // The target writes no "-pix_fmt" of its own, but its preset default still appears.
    EXPECT_EQ(start(&s, 1, &h, 1),
              "-pix_fmt yuv422p -re -i \"/media/a.mp4\" -an -c:v libx264 -crf 23 "
              "-profile:v high422 -preset:v faster -f flv \"rtmp://h/a\" ");
}

/* ---- numbers and the locale ----------------------------------------------------------------- */

TEST_F(CmdLine, NumbersUseAFullStopUnderADecimalCommaLocale)
{
    // setlocale affects the whole process, so the test skips rather than fails where no comma
    // locale is installed.
    if (!setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "no decimal-comma locale available (LOCPATH)";
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 25.8);
    EXPECT_STREQ(probe, "25,8"); /* the locale really writes a comma */

    RUXO_TARGET_A t[2] = {makeTarget(RUXO_FORMAT_UDP, "udp://127.0.0.1:5000"),
                          makeTarget(RUXO_FORMAT_UDP, "udp://127.0.0.1:5002")};
    setVideo(t[0], RUXO_VIDEO_H264, 0, 0, 12.5f, 0, 50);
    setVideo(t[1], RUXO_VIDEO_MP2, 0, 0, 0, 0, 50);
    std::string line = start(nullptr, 0, t, 2);
    // Restored right after the line is built, before any check, so that later tests run under the
    // C locale whatever happens here.
    setlocale(LC_ALL, "C");
    EXPECT_NE(line.find("-crf 25.8 -r 12.5 "), std::string::npos) << line;
    EXPECT_NE(line.find("-qmin 25.8 -qmax 51.0 "), std::string::npos) << line;
    // 12.5 fps and quality 50 on both encoders must come out with full stops, and no comma may
    // appear anywhere in the line.
    EXPECT_EQ(line.find(','), std::string::npos) << line;
}

/* ---- wide records --------------------------------------------------------------------------- */

TEST_F(CmdLine, WideRecordsGiveTheSameLine)
{
    RUXO_SOURCE_A sa[2] = {makeSource(RUXO_FORMAT_DEVICE, "/dev/video0?input_format=mjpeg"),
                           makeSource(RUXO_FORMAT_GENERAL, "rtspt://192.0.2.10/live", "-timeout 5")};
    RUXO_TARGET_A ta = makeTarget(RUXO_FORMAT_HLS, "/var/www/a.m3u8", "-hls_time 6");
    setVideo(ta, RUXO_VIDEO_H264, 640, 360, 25, 0, 40);
    setAudio(ta, RUXO_AUDIO_AAC, 2, 48000, 96);
    std::string narrow = start(sa, 2, &ta, 1);

    RUXO_SOURCE_W sw[2];
    memset(sw, 0, sizeof sw);
    sw[0].format = RUXO_FORMAT_DEVICE;
    sw[0].pszSrcName = L"/dev/video0?input_format=mjpeg";
    sw[1].format = RUXO_FORMAT_GENERAL;
    sw[1].pszSrcName = L"rtspt://192.0.2.10/live";
    sw[1].pszParams = L"-timeout 5";
    // The wide target copies the narrow one's format, audio and video settings, so any difference
    // in the line can only come from converting the text.
    RUXO_TARGET_W tw;
    memset(&tw, 0, sizeof tw);
    tw.format = ta.format;
    tw.video = ta.video;
    tw.audio = ta.audio;
    tw.pszDstName = L"/var/www/a.m3u8";
    tw.pszParams = L"-hls_time 6";
    g_fakeStarts.clear();
    // Channel 3 also shows that the wide entry passes its channel through to the process start.
    ASSERT_EQ(ruxoTranscodeMW(3, sw, 2, &tw, 1, 0), 0);
    ASSERT_EQ(g_fakeStarts.size(), 1u);
    EXPECT_EQ(g_fakeStarts[0].line, narrow);
    EXPECT_EQ(g_fakeStarts[0].iChannel, 3);

    /* one record each */
    fakeEngineReset(RUXO_MAX_SLOTS, 0, data.path().c_str());
    // The single-record entries take a channel, one source, one target and a last argument. The
    // recorded bPreview of 1 shows that 1 there starts a preview.
    ASSERT_EQ(ruxoTranscodeW(1, &sw[1], &tw, 1), 0);
    ASSERT_EQ(ruxoTranscodeA(2, &sa[1], &ta, 1), 0);
    ASSERT_EQ(g_fakeStarts.size(), 2u);
    EXPECT_EQ(g_fakeStarts[0].line, g_fakeStarts[1].line);
    EXPECT_EQ(g_fakeStarts[0].bPreview, 1);
    EXPECT_EQ(ruxoGetCodecName(RUXO_VIDEO_H264), std::string("h264"));

    /* the wide quote check and the wide name check */
    sw[1].pszSrcName = L"/media/a\".mp4";
    // The wide source checks give -7 as the narrow ones do. A carriage return in the wide target
    // name gives -8.
    EXPECT_EQ(ruxoTranscodeMW(5, sw, 2, &tw, 1, 0), -7);
    sw[1].pszSrcName = L"";
    EXPECT_EQ(ruxoTranscodeMW(5, sw, 2, &tw, 1, 0), -7);
    sw[1].pszSrcName = L"/media/a.mp4";
    tw.pszDstName = L"/var/www/\r.m3u8";
    EXPECT_EQ(ruxoTranscodeMW(5, sw, 2, &tw, 1, 0), -8);
}

TEST_F(CmdLine, WideTextWithoutAMultibyteFormIsRefused)
{
    ASSERT_TRUE(setlocale(LC_ALL, "C"));
    RUXO_SOURCE_W s;
    memset(&s, 0, sizeof s);
    s.format = RUXO_FORMAT_GENERAL;
    s.pszSrcName = L"/media/caf\u00e9.mp4";
    // Under the C locale a non-ASCII wide character has no multibyte form. A source name holding
    // one fails with -7, and a target option string holding one fails with -8.
    EXPECT_EQ(ruxoTranscodeMW(0, &s, 1, nullptr, 0, 0), -7);
    s.pszSrcName = L"/media/cafe.mp4";
    RUXO_TARGET_W t;
    memset(&t, 0, sizeof t);
    t.format = RUXO_FORMAT_GENERAL;
    t.pszDstName = L"/tmp/out.mp4";
    t.pszParams = L"-metadata title=\u00e9t\u00e9";
    EXPECT_EQ(ruxoTranscodeMW(0, &s, 1, &t, 1, 0), -8);

    // Where a UTF-8 locale exists, the same target goes through and its text arrives converted to
    // UTF-8. The locale is set back to C afterwards.
    if (setlocale(LC_ALL, "C.UTF-8")) {
        g_fakeStarts.clear();
        EXPECT_EQ(ruxoTranscodeMW(0, &s, 1, &t, 1, 0), 0);
        ASSERT_EQ(g_fakeStarts.size(), 1u);
        EXPECT_NE(g_fakeStarts[0].line.find("-metadata title=\xc3\xa9t\xc3\xa9 "), std::string::npos);
        setlocale(LC_ALL, "C");
    }
}

/* ---- result codes, their order, the log ----------------------------------------------------- */

TEST_F(CmdLine, ResultCodesInTheirOrder)
{
    // Checks run in this order: -1 not initialized, -2 channel outside the slots, -3 slot busy,
    // then the sources (-6, -7), then the targets (-8 name, -9 codec, -10 format), and then the
    // start's own code. -12 means logging is on and the log cannot be written.
    RUXO_SOURCE_A good = makeSource(RUXO_FORMAT_GENERAL, "/media/a.mp4");
    RUXO_SOURCE_A noName = makeSource(RUXO_FORMAT_GENERAL, "");
    RUXO_SOURCE_A rtpNoPort = makeSource(RUXO_FORMAT_RTP, nullptr);
    RUXO_TARGET_A file = makeTarget(RUXO_FORMAT_GENERAL, "/tmp/out.mp4");
    RUXO_TARGET_A fileNoName = makeTarget(RUXO_FORMAT_GENERAL, nullptr);
    RUXO_TARGET_A badAudio = makeTarget(RUXO_FORMAT_RTSP, "rtsp://h/a");
    setAudio(badAudio, RUXO_CODEC_NULL);
    RUXO_TARGET_A badVideo = makeTarget(RUXO_FORMAT_RTSP, "rtsp://h/a");
    setVideo(badVideo, static_cast<RUXO_CODEC>(160));
    RUXO_TARGET_A rtsp = makeTarget(RUXO_FORMAT_RTSP, "rtsp://h/a");

    EXPECT_EQ(ruxoTranscodeMA(0, &good, 1, &file, 1, 0), 0);
    EXPECT_EQ(ruxoTranscodeMA(0, &good, 1, &file, 1, 0), -3);         /* now running */
    EXPECT_EQ(ruxoTranscodeMA(0, &noName, 1, &fileNoName, 1, 1), -3); /* busy before any record */
    // A stopping slot counts as busy, just like a running one.
    g_procChannels[0].state = RUXO_STATE_STOPPING;
    EXPECT_EQ(ruxoTranscodeMA(0, &good, 1, &file, 1, 0), -3);
    EXPECT_EQ(ruxoTranscodeMA(RUXO_MAX_SLOTS, &good, 1, &file, 1, 0), -2);
    EXPECT_EQ(ruxoTranscodeMA(-1, &good, 1, &file, 1, 0), -2);
    EXPECT_EQ(ruxoTranscodeMA(INT_MAX, &good, 1, &file, 1, 0), -2); /* logged before the check */
    // The RTP source fails with -6 before the nameless target is looked at, so sources are judged
    // before targets.
    EXPECT_EQ(ruxoTranscodeMA(1, &rtpNoPort, 1, &fileNoName, 1, 0), -6);
    RUXO_SOURCE_A two[2] = {noName, rtpNoPort};
    EXPECT_EQ(ruxoTranscodeMA(1, two, 2, &file, 1, 0), -7); /* the first failing source decides */
    EXPECT_EQ(ruxoTranscodeMA(1, &good, 1, &fileNoName, 1, 0), -8);
    // Both targets have the RTSP format, yet they give -9, so codecs are judged before the format.
    EXPECT_EQ(ruxoTranscodeMA(1, &good, 1, &badAudio, 1, 0), -9);
    EXPECT_EQ(ruxoTranscodeMA(1, &good, 1, &badVideo, 1, 0), -9);
    EXPECT_EQ(ruxoTranscodeMA(1, &good, 1, &rtsp, 1, 0), -10);
    RUXO_TARGET_A targets[2] = {rtsp, fileNoName};
    // The RTSP target fails first, and the nameless target after it is never reached.
    EXPECT_EQ(ruxoTranscodeMA(1, &good, 1, targets, 2, 0), -10);
    EXPECT_EQ(g_procChannels[1].state, RUXO_STATE_IDLE); /* failed starts leave the slot alone */

    // Any code from the process start comes back unchanged.
    g_fakeStartResult = -13;
    EXPECT_EQ(ruxoTranscodeMA(1, &good, 1, &file, 1, 0), -13);
    g_fakeStartResult = -5;
    EXPECT_EQ(ruxoTranscodeMA(1, &good, 1, &file, 1, 0), -5);
    g_fakeStartResult = 0;

    /* logging on and the log cannot be written: -12, nothing started */
    g_cfg.nLogLevel = 1;
    g_fakeLogFails = true;
    g_fakeStarts.clear();
    EXPECT_EQ(ruxoTranscodeMA(1, &good, 1, &file, 1, 0), -12);
    EXPECT_TRUE(g_fakeStarts.empty());
    /* logging off: the log is not needed */
    g_cfg.nLogLevel = 0;
    EXPECT_EQ(ruxoTranscodeMA(1, &good, 1, &file, 1, 0), 0);
    g_fakeLogFails = false;

    // Channel 2 is valid, so -1 comes from the initialization check, which runs first.
    g_cfg.bInit = FALSE;
    EXPECT_EQ(ruxoTranscodeMA(2, &good, 1, &file, 1, 0), -1);
    g_cfg.bInit = TRUE;
    // With no slots at all, every channel is out of range.
    g_cfg.nMaxChannels = 0;
    EXPECT_EQ(ruxoTranscodeMA(0, &good, 1, &file, 1, 0), -2);
}

TEST_F(CmdLine, StartAndErrorLogLines)
{
    RUXO_SOURCE_A good = makeSource(RUXO_FORMAT_GENERAL, "/media/a.mp4");
    RUXO_SOURCE_A noName = makeSource(RUXO_FORMAT_GENERAL, nullptr);
    RUXO_TARGET_A file = makeTarget(RUXO_FORMAT_GENERAL, "/tmp/out.mp4");

    // On success, level 24 logs two lines: the start text naming the engine path from
    // g_cfg.szfnFfmpeg, then the full line exactly as handed to the process start.
    g_cfg.nLogLevel = 24;
    ASSERT_EQ(ruxoTranscodeMA(7, &good, 1, &file, 1, 0), 0);
    ASSERT_EQ(g_fakeLog.size(), 2u);
    EXPECT_EQ(g_fakeLog[0], "start transcoding (/opt/ruxod/ruxod.so v501)");
    EXPECT_EQ(g_fakeLog[1], "-v 24 -re -i \"/media/a.mp4\" -an -vn -y \"/tmp/out.mp4\" ");
    ASSERT_EQ(g_fakeStarts.size(), 1u);
    EXPECT_EQ(g_fakeStarts[0].line, g_fakeLog[1]);
    EXPECT_EQ(g_fakeStarts[0].bPreview, 0);

    /* a failing preview: the start text and the error line, nothing of the line */
    g_fakeLog.clear();
    EXPECT_EQ(ruxoTranscodeMA(8, &noName, 1, &file, 1, 1), -7);
    ASSERT_EQ(g_fakeLog.size(), 2u);
    EXPECT_EQ(g_fakeLog[0], "start preview (/opt/ruxod/ruxod.so v501)");
    EXPECT_EQ(g_fakeLog[1], "start preview error (-7)");

    /* the action word follows bPreview, not the slot */
    g_fakeLog.clear();
    // Channel 7 still runs from the first start, so this fails with -3, and the log calls it a
    // preview because bPreview is 1.
    EXPECT_EQ(ruxoTranscodeMA(7, &good, 1, &file, 1, 1), -3);
    ASSERT_EQ(g_fakeLog.size(), 2u);
    EXPECT_EQ(g_fakeLog[1], "start preview error (-3)");

    /* log level 0: nothing is written, and the line has no prefix */
    g_cfg.nLogLevel = 0;
    g_fakeLog.clear();
    g_fakeStarts.clear();
    EXPECT_EQ(ruxoTranscodeMA(9, &good, 1, &file, 1, 0), 0);
    // Channel 9 now runs, so this fails as busy before its nameless source is looked at. At level
    // 0 nothing is logged.
    EXPECT_EQ(ruxoTranscodeMA(9, &noName, 1, &file, 1, 0), -3);
    EXPECT_TRUE(g_fakeLog.empty());
    ASSERT_EQ(g_fakeStarts.size(), 1u);
    EXPECT_EQ(g_fakeStarts[0].line, "-re -i \"/media/a.mp4\" -an -vn -y \"/tmp/out.mp4\" ");
}

TEST_F(CmdLine, LineLongerThanTheLimitIsRefusedNeverCut)
{
    // Level 1 adds the "-v 1 " prefix and the log lines that the checks below count.
    g_cfg.nLogLevel = 1;
    RUXO_TARGET_A file = makeTarget(RUXO_FORMAT_GENERAL, "/tmp/out.mp4");
    /* base line without option strings: "-v 1 " + source + target */
    RUXO_SOURCE_A bare = makeSource(RUXO_FORMAT_GENERAL, "/media/a.mp4");
    std::string base = start(&bare, 1, &file, 1);
    g_fakeLog.clear();

    /* a source option string that makes the line exactly 3999 characters long is accepted ... */
    std::string params(RUXO_MAX_LINE - base.size() - 1, 'x');
    RUXO_SOURCE_A s = makeSource(RUXO_FORMAT_GENERAL, "/media/a.mp4", params.c_str());
    std::string line = start(&s, 1, &file, 1);
    EXPECT_EQ(line.size(), static_cast<size_t>(RUXO_MAX_LINE));
    const std::string tail = "-an -vn -y \"/tmp/out.mp4\" ";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);

    /* ... one more character is refused; the sources still fit, so the target made it too long: -8 */
    params += 'x';
    s.pszParams = params.c_str();
    g_fakeLog.clear();
    g_fakeStarts.clear();
    EXPECT_EQ(ruxoTranscodeMA(0, &s, 1, &file, 1, 0), -8);
    EXPECT_TRUE(g_fakeStarts.empty());
    // The three log lines are the start text, the length message and the error line. The line
    // itself is neither logged nor started.
    ASSERT_EQ(g_fakeLog.size(), 3u);
    EXPECT_EQ(g_fakeLog[1], "command line too long (4000 characters, at most 3999)");
    EXPECT_EQ(g_fakeLog[2], "start transcoding error (-8)");

    /* sources that are too long on their own: -7, also without targets */
    std::string huge(RUXO_MAX_LINE, 'z');
    s.pszParams = huge.c_str();
    EXPECT_EQ(ruxoTranscodeMA(0, &s, 1, &file, 1, 0), -7);
    EXPECT_EQ(ruxoTranscodeMA(0, &s, 1, nullptr, 0, 0), -7);
    RUXO_TARGET_A rtsp = makeTarget(RUXO_FORMAT_RTSP, "rtsp://h/a"); /* would fail with -10 */
    EXPECT_EQ(ruxoTranscodeMA(0, &s, 1, &rtsp, 1, 0), -7);           /* the sources are judged first */
    // Each bare source is short, but 300 of them together exceed the limit, so the limit catches
    // many small records as well as one long one.
    std::vector<RUXO_SOURCE_A> sources(300, bare);
    EXPECT_EQ(ruxoTranscodeMA(0, sources.data(), static_cast<int>(sources.size()), nullptr, 0, 0), -7);

    /* a target that pushes it over: -8 */
    std::string tparams(RUXO_MAX_LINE, 'y');
    RUXO_TARGET_A big = makeTarget(RUXO_FORMAT_GENERAL, "/tmp/out.mp4", tparams.c_str());
    EXPECT_EQ(ruxoTranscodeMA(0, &bare, 1, &big, 1, 0), -8);
    /* many small targets too */
    std::vector<RUXO_TARGET_A> many(400, file);
    EXPECT_EQ(ruxoTranscodeMA(0, &bare, 1, many.data(), static_cast<int>(many.size()), 0), -8);
    EXPECT_TRUE(g_fakeStarts.empty());
}

/* ---- helpers -------------------------------------------------------------------------------- */

TEST(CmdLineHelpers, UrlTests)
{
    struct Case {
        const char* url;
        int rtmp, rtp, stream;
    } cases[] = {
        {"rtmp://h/a", 1, 0, 1},
        {"RTMPE://h/a", 1, 0, 1},
        {"rtmps://h/a", 1, 0, 1},
        {"rtmpt://h/a", 1, 0, 1},
        {"RtmpTE://h/a", 1, 0, 1},
        {"rtmpts://h/a", 1, 0, 1},
        {"rtmpx://h/a", 0, 0, 1},
        {"rtmp:/h", 0, 0, 0},
        {"rtp://239.0.0.1:5000", 0, 1, 1},
        {"RTP://h:1", 0, 1, 1},
        {"rtps://h", 0, 0, 1},
        {"/media/a.sdp", 0, 0, 1},
        {"a.SdP", 0, 0, 1},
        {".sdp", 0, 0, 1},
        {"sdp", 0, 0, 0},
        {"ftp://h/a.ts", 0, 0, 0},
        {"SFTP://h/a.ts", 0, 0, 0},
        {"ftp://h/a.sdp", 0, 0, 1},
        {"http://h/a.m3u8", 0, 0, 0},
        {"http://h/a.M3U", 0, 0, 0},
        {"http://h/a.m3u8?x", 0, 0, 1},
        {"/media/a.mp4", 0, 0, 0},
        {"C:/media", 0, 0, 0},
        {"x:/ /y", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_isRtmpUrl(c.url, 0), c.rtmp) << c.url;
        EXPECT_EQ(_isRTPUrl(c.url, 0), c.rtp) << c.url;
        EXPECT_EQ(_isStreamUrl(c.url, 0), c.stream) << c.url;
        // The second argument tells whether the text is narrow (0) or wide (1), and both forms
        // must give the same result. A null pointer gives 0.
        std::wstring w(c.url, c.url + strlen(c.url));
        EXPECT_EQ(_isRtmpUrl(w.c_str(), 1), c.rtmp) << c.url;
        EXPECT_EQ(_isRTPUrl(w.c_str(), 1), c.rtp) << c.url;
        EXPECT_EQ(_isStreamUrl(w.c_str(), 1), c.stream) << c.url;
    }
    EXPECT_EQ(_isRtmpUrl(nullptr, 0), 0);
    EXPECT_EQ(_isRTPUrl(nullptr, 1), 0);
    EXPECT_EQ(_isStreamUrl(nullptr, 0), 0);
}

TEST(CmdLineHelpers, ParseOpt)
{
    struct Case {
        const char* line;
        // The parser finds the first occurrence of the key, with its trailing blank, skips blanks,
        // and reads a signed integer up to the first non-digit: "+12x" gives 12 and "2.5" gives 2.
        // With no number, a sign split from its digits, an overflowing value, or no key, the value
        // keeps its earlier content.
        int expected; /* 7 means left as it was */
    } cases[] = {
        {"-hls_time 4 -hls_list_size 5", 4},
        {"-a 1 -hls_time    -3", -3},
        {"-hls_time +12x", 12},
        {"-hls_time x", 7},
        {"-hls_list_size 5", 7},
        {"-hls_time 2 -hls_time 9", 2},
        {"-hls_time", 7},
        {"-hls_time 99999999999", 7},
        {"-hls_time 2.5", 2},
        {"-hls_time - 3", 7},
    };
    for (const Case& c : cases) {
        int v = 7;
        _parseOptA(c.line, "-hls_time ", &v);
        EXPECT_EQ(v, c.expected) << c.line;
        std::wstring w(c.line, c.line + strlen(c.line));
        v = 7;
        _parseOptW(w.c_str(), L"-hls_time ", &v);
        EXPECT_EQ(v, c.expected) << c.line;
    }
    int v = 7;
    EXPECT_EQ(_parseOptA(nullptr, "-x ", &v), 0);
    EXPECT_EQ(v, 7);
}

TEST(CmdLineHelpers, CodecNames)
{
    // getCodecName gives the encoder text written into the line, which may carry extra options
    // such as AMR's bit rate or H.263+'s flags. ruxoGetCodecName gives a short name and has none
    // for AMR.
    EXPECT_STREQ(getCodecName(RUXO_AUDIO_AMR), "libamr_nb -ab 12200");
    EXPECT_EQ(ruxoGetCodecName(RUXO_AUDIO_AMR), nullptr);
    EXPECT_EQ(ruxoGetCodecName(static_cast<RUXO_CODEC>(15)), nullptr);
    EXPECT_EQ(getCodecName(static_cast<RUXO_CODEC>(15)), nullptr);
    EXPECT_EQ(getCodecName(RUXO_CODEC_NULL), nullptr);
    EXPECT_EQ(getCodecName(static_cast<RUXO_CODEC>(127)), nullptr);
    EXPECT_EQ(getCodecName(static_cast<RUXO_CODEC>(151)), nullptr);
    EXPECT_EQ(getCodecName(static_cast<RUXO_CODEC>(-1)), nullptr);
    EXPECT_STREQ(getCodecName(RUXO_VIDEO_H263P), "h263p -flags +aic -umv 1 -aiv 1");
    EXPECT_STREQ(ruxoGetCodecName(RUXO_VIDEO_H263P), "h263+");
    EXPECT_STREQ(ruxoGetCodecName(RUXO_AUDIO_MP2), "mp2a");
    EXPECT_STREQ(getCodecName(RUXO_AUDIO_HEAAC), "libfdk_aac");
    EXPECT_STREQ(getCodecName(RUXO_VIDEO_AV1), "libaom-av1");
    EXPECT_STREQ(getCodecName(RUXO_VIDEO_COPY), "copy");
    EXPECT_STREQ(ruxoGetCodecName(RUXO_AUDIO_COPY), "copy");
    /* every value from 0 to 14 and 128 to 150 has an encoder name, and all but AMR a short name */
    for (int c = 0; c < 256; ++c) {
        bool known = (c <= 14) || (c >= 128 && c <= 150);
        EXPECT_EQ(getCodecName(static_cast<RUXO_CODEC>(c)) != nullptr, known) << c;
        EXPECT_EQ(ruxoGetCodecName(static_cast<RUXO_CODEC>(c)) != nullptr, known && c != RUXO_AUDIO_AMR) << c;
    }
}

TEST(CmdLineHelpers, NumbersAreLocaleFree)
{
    // _ruxoFixed1 writes one decimal and _ruxoGeneral six significant digits in general form
    // (1234567 gives 1.23457e+06), both with a full stop under any locale.
    EXPECT_EQ(_ruxoFixed1(25.757575), "25.8");
    EXPECT_EQ(_ruxoFixed1(51.0), "51.0");
    EXPECT_EQ(_ruxoFixed1(0.0), "0.0");
    EXPECT_EQ(_ruxoGeneral(30.0), "30");
    EXPECT_EQ(_ruxoGeneral(static_cast<double>(12.5f)), "12.5");
    EXPECT_EQ(_ruxoGeneral(static_cast<double>(23.98f)), "23.98");
    EXPECT_EQ(_ruxoGeneral(1234567.0), "1.23457e+06");
}

}  // namespace
