/* test_daemon_stops.cpp -- what the operator asked stays done, against the real daemon in its
 * namespace with the scripted fake transcoder: stops that land in the restart gap of channels
 * restarting every second are never undone; a post that puts a disabled channel at an index whose
 * restart is pending starts nothing there; a post that removes a channel from the middle stops the
 * transcoder that ran in the place of a moved channel and starts that channel in its new place,
 * while a post that keeps the number of channels stops nothing; and a test build of the daemon whose
 * starts fail half-way (out of memory) keeps running, reports the failure, starts the channel once
 * starts work again and ends in order on SIGTERM. */
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ns_daemon.h"
#include "ruxo_curl.h"
#include "ruxo_json_items.h"

using namespace ruxotest;

namespace {

const int kPort = 18085;
const char* const kFailMarker = "/etc/ruxod/fail-starts"; /* read by the test build ruxod_start_fault */

/* Milliseconds since boot: the clock of the fakes' "at" records (/proc/uptime). */
long long bootMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Channel n sends to its own UDP port, which tells its starts apart in the fakes' records. */
std::string tagOf(int n)
{
    return "udp://127.0.0.1:" + std::to_string(20000 + n);
}

struct Channel {
    int nTag;
    std::string strMode;
    bool bEnable = true;
};

std::string channelJson(const Channel& c)
{
    return std::string("{\"enable\": ") + (c.bEnable ? "true" : "false") +
           ", \"input\": {\"sources\": [{\"format\": \"udp\", \"url\": \"udp://127.0.0.1:1234\"}]}"
           ", \"output\": {\"customOptions\": \"fake:" +
           c.strMode + "\", \"targets\": [{\"format\": \"udp\", \"url\": \"" + tagOf(c.nTag) +
           "\", \"video\": {\"enable\": true, \"codec\": \"h264\"}}]}}";
}

std::string config(const std::vector<Channel>& channels, int nAutoRestart)
{
    std::string str = "{\"global\": {\"log\": 1, \"httpPort\": " + std::to_string(kPort) +
                      ", \"autoRestart\": " + std::to_string(nAutoRestart) + "}, \"channels\": [";
    for (size_t i = 0; i < channels.size(); i++)
        str += (i ? ", " : "") + channelJson(channels[i]);
    return str + "]}";
}

/* One start of a fake transcoder: its pid and when it read its line (boot clock, ms). */
struct FakeStart {
    pid_t pid;
    long long tmAt;
    bool bInterrupted; /* a SIGINT ended it: the daemon stopped it */
};

class StopsDaemon : public ::testing::Test {
protected:
    NsDaemon m_d;

    void TearDown() override { m_d.killAll(); }

    std::string fakeLog() const { return m_d.dir() + "/fake.log"; }

    void boot(const std::string& strConfig, const std::string& strDaemon = "")
    {
        std::string strErr;
        if (!strDaemon.empty())
            m_d.useDaemon(strDaemon);
        ASSERT_TRUE(m_d.setUp(Transcoder::Fake, &strErr)) << strErr;
        ASSERT_TRUE(m_d.writeConfig(strConfig));
    }
    void startDaemon()
    {
        ASSERT_EQ(m_d.start({{"RUXO_FAKE_OUT", fakeLog()}, {"RUXO_FAKE_STAMP", "1"}}), 0) << m_d.output();
        ASSERT_TRUE(waitUntil([] { return canConnect(kPort); }, 20000)) << m_d.output();
    }
    void stopDaemon()
    {
        ASSERT_GT(m_d.pid(), 0);
        ASSERT_EQ(kill(m_d.pid(), SIGTERM), 0);
        int nStatus = -1;
        ASSERT_TRUE(m_d.waitExit(20000, &nStatus)) << "the daemon did not end";
        EXPECT_EQ(nStatus, 0) << m_d.output();
        EXPECT_EQ(m_d.output().find("Sanitizer"), std::string::npos) << m_d.output();
        EXPECT_TRUE(sandboxProcesses().empty()) << "a transcoder outlived the daemon";
    }

    CurlReply get(const std::string& strPath) const
    {
        return curlRun({"http://127.0.0.1:" + std::to_string(kPort) + strPath});
    }
    CurlReply post(const std::string& strBody) const
    {
        const std::string strFile = m_d.dir() + "/post.body";
        writeFile(strFile, strBody);
        return curlRun({"-H", "Content-Type: application/json", "--data-binary", "@" + strFile,
                        "http://127.0.0.1:" + std::to_string(kPort) + "/config"});
    }

    /* The channels' states in the status reply, in order. */
    std::vector<std::string> states() const { return channelTexts(get("/status").strBody, "state"); }
    bool waitStates(const std::vector<std::string>& want, int nTimeoutMs = 20000) const
    {
        return waitUntil([&] { return states() == want; }, nTimeoutMs);
    }
    /* "enable" of each channel of the running configuration: 1 true, 0 false, -1 other. */
    std::vector<int> enables() const { return channelFlags(get("/config").strBody, "enable"); }

    /* The starts of the channel with tag n, in order. */
    std::vector<FakeStart> starts(int nTag) const
    {
        std::vector<FakeStart> out;
        std::map<pid_t, long long> at;
        std::set<pid_t> interrupted;
        const std::vector<FakeRecord> records = fakeRecords(fakeLog());
        for (const FakeRecord& r : records) {
            if (r.kind == "int")
                interrupted.insert(r.pid);
        }
        for (const FakeRecord& r : records) {
            if (r.kind == "at")
                at[r.pid] = (long long)(atof(r.rest.c_str()) * 1000.0 + 0.5);
            else if (r.kind == "line" && r.rest.find(tagOf(nTag) + " ") != std::string::npos)
                out.push_back({r.pid, at.count(r.pid) ? at[r.pid] : -1, interrupted.count(r.pid) > 0});
        }
        return out;
    }
    /* Waits until channel n has been started more than nBefore times. */
    bool waitStarts(int nTag, size_t nBefore, int nTimeoutMs = 20000) const
    {
        return waitUntil([&] { return starts(nTag).size() > nBefore; }, nTimeoutMs);
    }
};

/* A start that was already under way when a stop came (its records made before the stop's hold)
 * is stopped by it as soon as its transcoder is made, mostly before the transcoder reads its line:
 * so a line read later than this after the stop's reply came from a start decided after the stop,
 * unless the daemon's stop ended that transcoder (its SIGINT is recorded). An undone stop's start
 * comes with the restart timer, 400 ms or more after the reply here, and runs its course. */
const long long kInFlightMs = 250;

/* Eight channels whose transcoders end at once and restart every second; forty stops, each at a
 * random moment after one of their starts (mostly in the gap while the restart is pending). No stop
 * is undone: the channel starts again only when the operator starts it, "enable" stays false and
 * every channel is idle five seconds after the last stop. */
TEST_F(StopsDaemon, StopsInTheRestartGapAreNeverUndone)
{
    const int kChannels = 8, kRounds = 5;
    std::vector<Channel> channels;
    for (int n = 0; n < kChannels; n++)
        channels.push_back({n, "exit1"});
    ASSERT_NO_FATAL_FAILURE(boot(config(channels, 1)));
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    const unsigned nSeed = (unsigned)time(nullptr);
    std::mt19937 rng(nSeed);
    std::uniform_int_distribution<int> delayMs(0, 600);
    struct Stop {
        int n;
        long long tmReply;
        size_t nStartsBeforeNext; /* the channel's starts before the operator's next one; SIZE_MAX: none */
    };
    std::vector<Stop> stopsDone;
    std::vector<size_t> lastStop(kChannels, SIZE_MAX);
    for (int nRound = 0; nRound < kRounds; nRound++) {
        SCOPED_TRACE("round " + std::to_string(nRound) + ", seed " + std::to_string(nSeed));
        if (nRound > 0) {
            for (int n = 0; n < kChannels; n++) {
                /* Time enough for a restart that the stop would have left pending. */
                Stop& prev = stopsDone[lastStop[(size_t)n]];
                while (bootMs() < prev.tmReply + 1500)
                    usleep(20000);
                prev.nStartsBeforeNext = starts(n).size();
                ASSERT_EQ(get("/channel" + std::to_string(n + 1) + "?start").nStatus, 200);
            }
        }
        for (int n = 0; n < kChannels; n++) {
            const size_t nBefore = starts(n).size();
            ASSERT_TRUE(waitStarts(n, nBefore)) << "channel " << n << " does not restart";
            usleep((useconds_t)delayMs(rng) * 1000);
            CurlReply r = get("/channel" + std::to_string(n + 1) + "?stop");
            ASSERT_EQ(r.nStatus, 200) << r.strBody;
            lastStop[(size_t)n] = stopsDone.size();
            stopsDone.push_back({n, bootMs(), SIZE_MAX});
        }
    }
    /* Nothing may happen for a while: that takes the while itself. */
    usleep(5000000);
    EXPECT_EQ(states(), std::vector<std::string>(kChannels, "idle"));
    EXPECT_EQ(enables(), std::vector<int>(kChannels, 0));

    int nUndone = 0;
    std::string strUndone;
    for (const Stop& s : stopsDone) {
        /* Up to the operator's next start (told by its place among the starts, which the clocks of
         * the test and of the fakes' records cannot tell apart to the millisecond). */
        const std::vector<FakeStart> all = starts(s.n);
        for (size_t k = 0; k < all.size() && k < s.nStartsBeforeNext; k++) {
            const FakeStart& f = all[k];
            if (f.tmAt > s.tmReply + kInFlightMs && !f.bInterrupted) {
                nUndone++;
                strUndone += " channel " + std::to_string(s.n) + " started " + std::to_string(f.tmAt - s.tmReply) +
                             " ms after the stop's reply;";
            }
        }
    }
    EXPECT_EQ(nUndone, 0) << strUndone << " (seed " << nSeed << ")";
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
}

/* While a channel's restart is pending (its transcoder ended, "autoRestart" 5), a post puts a
 * disabled channel at its index: the same channel disabled, or another one. Nothing starts there,
 * neither when the old restart would have come nor later. */
TEST_F(StopsDaemon, APostThatPutsADisabledChannelAtAPendingIndexStartsNothing)
{
    const Channel running = {0, "exit1"};
    /* Long enough for the post to come while the restart is pending, on a loaded machine too. */
    const int kDelay = 5;
    ASSERT_NO_FATAL_FAILURE(boot(config({running}, kDelay)));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const struct {
        const char* what;
        Channel disabled;
    } cases[] = {
        {"the same channel, disabled", {0, "exit1", false}},
        {"another channel, disabled", {9, "run", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(post(config({running}, kDelay)).nStatus, 200);
        const size_t nBefore = starts(0).size();
        ASSERT_TRUE(waitStarts(0, nBefore));
        ASSERT_TRUE(waitStates({"idle"})) << "the transcoder ended: its restart is pending";
        const size_t nAtPost = starts(0).size();
        ASSERT_EQ(post(config({c.disabled}, kDelay)).nStatus, 200);
        const long long tmPost = bootMs();
        ASSERT_EQ(starts(0).size(), nAtPost) << "the post came after the restart: nothing was pending";
        usleep((kDelay + 1) * 1000000); /* past the pending restart */
        EXPECT_EQ(states(), std::vector<std::string>{"idle"});
        for (const FakeStart& f : starts(0))
            EXPECT_LE(f.tmAt, tmPost + kInFlightMs) << "started " << f.tmAt - tmPost << " ms after the post";
        EXPECT_TRUE(starts(9).empty());
    }
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
}

/* A, B and C run; [A, C] is posted. B's transcoder, which ran where C is now, ends; C's transcoder
 * in its old place ends; C starts in its new place (the second slot, with C's target) at once,
 * whatever "autoRestart" says; A runs on and is never restarted, B never again. A post that keeps
 * the number of channels then changes nothing that runs. */
class MovesDaemon : public StopsDaemon, public ::testing::WithParamInterface<int> {};

TEST_P(MovesDaemon, AChannelThatMovesStopsAndStartsInItsNewPlace)
{
    const int nAutoRestart = GetParam();
    {
        const Channel a = {0, "run"}, b = {1, "run"}, c = {2, "run"};
        ASSERT_NO_FATAL_FAILURE(boot(config({a, b, c}, nAutoRestart)));
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_TRUE(waitStates({"running", "running", "running"}));
        for (int n = 0; n < 3; n++)
            ASSERT_TRUE(waitStarts(n, 0)) << n;
        const pid_t pidA = starts(0)[0].pid, pidB = starts(1)[0].pid, pidC = starts(2)[0].pid;

        ASSERT_EQ(post(config({a, c}, nAutoRestart)).nStatus, 200);
        EXPECT_TRUE(waitUntil([&] { return !processAlive(pidB); }, 20000)) << "B runs on in C's place";
        EXPECT_TRUE(waitUntil([&] { return !processAlive(pidC); }, 20000)) << "C runs on in its old place";
        ASSERT_TRUE(waitStarts(2, 1)) << "C never started in its new place";
        EXPECT_TRUE(waitStates({"running", "running"}));
        /* The second slot's log ends with the line of C's start. */
        const std::string strLog = readFile("/var/ruxod/log/ruxo_002.log");
        const size_t nLastStart = strLog.rfind("] start transcoding (");
        ASSERT_NE(nLastStart, std::string::npos) << strLog;
        EXPECT_NE(strLog.find(tagOf(2) + " ", nLastStart), std::string::npos) << strLog.substr(nLastStart);
        EXPECT_EQ(starts(0).size(), 1u) << "A was restarted";
        EXPECT_TRUE(processAlive(pidA));
        EXPECT_EQ(starts(1).size(), 1u) << "B was started again";

        /* Same number of channels, another order: an edit for the next start only. */
        const pid_t pidCNew = starts(2)[1].pid;
        ASSERT_EQ(post(config({c, a}, nAutoRestart)).nStatus, 200);
        usleep(1500000); /* nothing may stop meanwhile */
        EXPECT_TRUE(processAlive(pidA));
        EXPECT_TRUE(processAlive(pidCNew));
        EXPECT_EQ(states(), (std::vector<std::string>{"running", "running"}));
        EXPECT_EQ(starts(0).size(), 1u);
        EXPECT_EQ(starts(2).size(), 2u);
        ASSERT_NO_FATAL_FAILURE(stopDaemon());
    }
}

INSTANTIATE_TEST_SUITE_P(AutoRestart, MovesDaemon, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param > 0 ? std::string("On") : std::string("Off");
                         });

#ifndef RUXOD_START_FAULT_PATH
#error "RUXOD_START_FAULT_PATH must name the test build of the daemon whose starts can fail half-way"
#endif

/* The test build ruxod_start_fault: while the marker file exists, every start runs out of memory
 * between its slot's claim and its child. The start-up's start, the restart timers' and the web's
 * fail (the web's answers 400 "out of memory"); the daemon runs on with the channel idle; once the
 * marker is gone the channel starts, and SIGTERM ends the daemon in order. */
TEST_F(StopsDaemon, StartsThatFailHalfWayLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(boot(config({{0, "run"}}, 1), RUXOD_START_FAULT_PATH));
    ASSERT_TRUE(writeFile(kFailMarker, ""));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const std::string strLog = "/var/ruxod/log/ruxo_001.log";
    /* The start-up's start and at least one restart timer's. */
    ASSERT_TRUE(waitUntil([&] { return countOf(readFile(strLog), "start transcoding error (-14)") >= 2; }, 20000))
        << readFile(strLog) << m_d.output();
    EXPECT_TRUE(m_d.alive()) << m_d.output();
    EXPECT_EQ(states(), std::vector<std::string>{"idle"});
    CurlReply r = get("/channel1?start");
    EXPECT_EQ(r.nStatus, 400);
    EXPECT_EQ(r.strBody, "out of memory");
    EXPECT_EQ(states(), std::vector<std::string>{"idle"});
    EXPECT_TRUE(starts(0).empty());

    ASSERT_EQ(unlink(kFailMarker), 0);
    EXPECT_TRUE(waitStarts(0, 0)) << readFile(strLog);
    EXPECT_TRUE(waitStates({"running"}));
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
}

}  // namespace
