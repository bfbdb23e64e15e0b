/* test_routes.cpp -- the API routes driven over loopback with curl against the real web server,
 * started in-process on a free port (in the private network namespace of the shared test main), with
 * the real configuration layer behind it. The channel layer
 * and the daemon's restart hook are replaced by recording stand-ins (below), so every channel state,
 * status text and start result can be set up exactly and every call checked. */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ruxo_curl.h"
#include "ruxo.h"
#include "ruxo_cgi.h"
#include "ruxo_cgi_files.h"
#include "ruxo_cgi_internal.h"
#include "ruxo_channel.h"
#include "ruxo_config.h"
#include "ruxo_routes.h"

/* ---- stand-ins for the channel layer and the daemon ------------------------------------------ */

namespace {

struct StubChannel {
    // Read by ruxoGetChannelState; stubAct moves it to running or preview only when the configured
    // result is 0, so a failing start leaves the state the test set.
    RUXO_CHANNEL_STATE state = RUXO_STATE_IDLE;
    bool bStatusWrites = false; /* false: the status leaves the caller's text alone */
    std::string strStatus;
    // Returned as is by ruxoStartChannel: 0 is success, and any other value is passed through for
    // the route to turn into a reply, as StartResultCodesAndTheirTexts checks.
    int nStartResult = 0;
    int nPreviewResult = 0;
    // Incremented on every call, whether it succeeds or fails, so a test can tell "not called"
    // from "called and failed".
    int nStarts = 0;
    int nPreviews = 0;
    // Each nStopMode passed to ruxoStopChannel, in call order; the state is not changed by a stop,
    // so later status replies still show what the test set.
    std::vector<int> stopModes;
};

std::mutex g_stubLock;
StubChannel g_stub[RUXO_MAX_CHANNELS];
std::vector<int> g_callbacks;          /* arguments of the restart hook, in order */
std::vector<int> g_removedStops;       /* channel count of the tree at each ruxoStopRemovedChannels */
std::vector<int> g_removedStopsBefore; /* ... and the count before the post that it was given */
std::vector<int> g_cancels;            /* the channel of each ruxoCancelRestart */
std::vector<int> g_cancelsFor;         /* channel count of the new tree at each ruxoCancelRestartsFor */
int g_nCallsWithoutWebMutex = 0;       /* channel-layer or callback calls made without the web mutex */

void noteWebMutex()
{
    if (g_cgi_mutex.try_lock()) {
        g_cgi_mutex.unlock();
        g_nCallsWithoutWebMutex++;
    }
}

// Restores every slot to idle, silent, succeeding and uncounted, and empties all records. The stub
// lock is held so that the web thread sees the reset. Table-driven tests call this before each
// case so that counts refer to that case alone.
void resetStubs()
{
    std::lock_guard<std::mutex> l(g_stubLock);
    for (auto& s : g_stub)
        s = StubChannel();
    g_callbacks.clear();
    g_removedStops.clear();
    g_removedStopsBefore.clear();
    g_cancels.clear();
    g_cancelsFor.clear();
    g_nCallsWithoutWebMutex = 0;
}

/* A recorded start or preview: counted, and on success the channel takes stateOnSuccess. */
int stubAct(int iChannel, int StubChannel::*pnCalls, int StubChannel::*pnResult, RUXO_CHANNEL_STATE stateOnSuccess)
{
    noteWebMutex();
    std::lock_guard<std::mutex> l(g_stubLock);
    StubChannel& s = g_stub[iChannel];
    (s.*pnCalls)++;
    // Only a zero result moves the state. With nStartResult = -3 the count still rises to 1, but
    // the state stays as it was.
    if (s.*pnResult == 0)
        s.state = stateOnSuccess;
    return s.*pnResult;
}

}  // namespace

// Stands in for the channel layer's start. It counts in nStarts, returns nStartResult, and on 0
// the channel reads as running from then on.
int ruxoStartChannel(int iChannel)
{
    return stubAct(iChannel, &StubChannel::nStarts, &StubChannel::nStartResult, RUXO_STATE_RUNNING);
}

// Same as the start, but counted in nPreviews and, on success, leaving the channel in the preview
// state.
int ruxoPreviewChannel(int iChannel)
{
    return stubAct(iChannel, &StubChannel::nPreviews, &StubChannel::nPreviewResult, RUXO_STATE_PREVIEW);
}

// Records the mode only; ChannelActions expects mode 0 for a stop from running or preview and mode
// 1 from stopping.
void ruxoStopChannel(int iChannel, int nStopMode)
{
    noteWebMutex();
    std::lock_guard<std::mutex> l(g_stubLock);
    g_stub[iChannel].stopModes.push_back(nStopMode);
}

// Records the channel count of the tree installed at the moment of the call together with the
// count it was given. PlainPost sees 1 and 2, which shows the call comes after the new tree is in
// place.
void ruxoStopRemovedChannels(int nChannelsBefore)
{
    noteWebMutex();
    std::lock_guard<std::mutex> l(g_stubLock);
    g_removedStops.push_back(jsonGetArraySize(jsonGetItem(g_jsonConfig, "channels")));
    g_removedStopsBefore.push_back(nChannelsBefore);
}

// Records which channel had its restart cancelled; ChannelActions expects exactly one entry for
// each stop request and none for anything else.
void ruxoCancelRestart(int iChannel)
{
    noteWebMutex();
    std::lock_guard<std::mutex> l(g_stubLock);
    g_cancels.push_back(iChannel);
}

// Reads the tree passed in, not the installed one, so the recorded count is that of the incoming
// configuration even though the call comes before it is installed.
void ruxoCancelRestartsFor(const cJSON* jsonNew)
{
    noteWebMutex();
    std::lock_guard<std::mutex> l(g_stubLock);
    g_cancelsFor.push_back(jsonGetArraySize(jsonGetItem(jsonNew, "channels")));
}

// An index outside 0..RUXO_MAX_CHANNELS-1 reads as idle instead of reaching into g_stub.
RUXO_CHANNEL_STATE ruxoGetChannelState(int iChannel)
{
    noteWebMutex();
    std::lock_guard<std::mutex> l(g_stubLock);
    return (iChannel >= 0 && iChannel < RUXO_MAX_CHANNELS) ? g_stub[iChannel].state : RUXO_STATE_IDLE;
}

// With bStatusWrites false the caller's buffer is left untouched, which shows what the route puts
// there itself (the reply then reads "RUNNING" for a running channel). With it true, snprintf
// copies at most cchStatus-1 bytes and ends them with NUL, so a 120-character text in a 100-byte
// buffer arrives as 99 characters.
void ruxoGetChannelStatus(int iChannel, LPTSTR tszStatus, size_t cchStatus)
{
    noteWebMutex();
    std::lock_guard<std::mutex> l(g_stubLock);
    const StubChannel& s = g_stub[iChannel];
    if (s.bStatusWrites && cchStatus > 0)
        snprintf(tszStatus, cchStatus, "%s", s.strStatus.c_str());
}

/* The walker's form: the stand-ins keep their status by index. */
void ruxoGetChannelStatusOf(int iChannel, const cJSON* jsonChannel, LPTSTR tszStatus, size_t cchStatus)
{
    (void)jsonChannel;
    // The channel object is not looked at; the text comes from the slot of that index, as for the
    // plain form.
    ruxoGetChannelStatus(iChannel, tszStatus, cchStatus);
}

/* The restart hook that the fixture registers in the daemon's place. */
void recordCGICallback(BOOL bRestartCGI)
{
    // Stores 1 when a restart of the web server is asked for and 0 otherwise.
    // ServerSettingChangesArmTheRestart expects 1 only for changes of port, TLS switch,
    // certificate or key.
    noteWebMutex();
    std::lock_guard<std::mutex> l(g_stubLock);
    g_callbacks.push_back(bRestartCGI ? 1 : 0);
}

/* ---- fixture --------------------------------------------------------------------------------- */

namespace {

// A channel that the configuration layer keeps: PlainPost posts it beside kBadChannel and gets a
// list of one back. With "enable" false it starts out disabled.
const char* const kChannel =
    "{\"enable\": false, \"input\": {\"sources\": [{\"format\": \"file\", \"url\": \"/media/a.mp4\"}]},"
    " \"output\": {\"targets\": [{\"format\": \"file\", \"url\": \"/tmp/out.mp4\","
    " \"video\": {\"codec\": \"h264\"}, \"audio\": {\"codec\": \"aac\"}}]}}";
// Differs from kChannel chiefly by its empty source url. A post drops it, and a status list
// reaching it in place stops there.
const char* const kBadChannel =
    "{\"enable\": true, \"input\": {\"sources\": [{\"format\": \"file\", \"url\": \"\"}]},"
    " \"output\": {\"targets\": [{\"format\": \"file\", \"url\": \"/tmp/out.mp4\","
    " \"video\": {\"codec\": \"h264\"}}]}}";

// Joins n copies into a JSON array, e.g. channels(2) gives "[c, c]" and channels(0) gives "[]". A
// different channel text can be passed in as the second argument.
std::string channels(int n, const char* szChannel = kChannel)
{
    std::string s = "[";
    for (int i = 0; i < n; i++) {
        if (i > 0)
            s += ", ";
        s += szChannel;
    }
    return s + "]";
}

/* Position of the first header of that name (lower case) in the reply, -1 when there is none. */
int headerAt(const CurlReply& r, const std::string& strName)
{
    for (size_t i = 0; i < r.headers.size(); i++) {
        if (r.headers[i].first == strName)
            return (int)i;
    }
    return -1;
}

class Routes : public ::testing::Test {
protected:
    // Holds the ruxod.json that posts save, the post body file and curl's cookie jar.
    ruxotest::TempDir m_dir{"routes"};
    // Stays 0 until a server start succeeds, which also ends the retry loop below.
    int m_nPort = 0;

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        ruxoSetConfigPath(m_dir.path().c_str());
        resetStubs();
        ruxoCGISetRouter(ruxoCGIRoute);
        ruxoCGISetCallback(recordCGICallback);
        ruxoCGISetProvider(&g_ruxoCGIProvider);
        g_cfg.nCPUs = 4;
        const int loads[4] = {12, 3, 0, 7};
        for (int k = 0; k < 4; k++)
            g_cfg.cpuUsage[k].load_pct = loads[k];
        // A port found free can still be taken before the server binds it, hence up to 10 tries.
        // Each try first installs a tree carrying that port and two channels, so the server starts
        // on the port the tests then address. ruxoStartCGI returns 1 on success.
        for (int attempt = 0; attempt < 10 && m_nPort == 0; attempt++) {
            int port = freePort();
            ASSERT_GT(port, 0);
            setTree(config(port, "", channels(2)));
            if (ruxoStartCGI() == 1)
                m_nPort = port;
        }
        ASSERT_GT(m_nPort, 0) << "the web server did not start";
    }

    // Stops the server so that the next test's SetUp can start one on its own port.
    void TearDown() override { ruxoStopCGI(); }

    // Builds a configuration text, e.g. config(8080, "pw", "[]") gives {"global": {"log": 0,
    // "httpPort": 8080, "loginPass": "pw"}, "channels": []}. strPass is placed between quotes
    // unescaped, and strExtraGlobal is appended after it, so it has to begin with a comma.
    static std::string config(int port, const std::string& strPass, const std::string& strChannels,
                              const std::string& strExtraGlobal = "")
    {
        return "{\"global\": {\"log\": 0, \"httpPort\": " + std::to_string(port) + ", \"loginPass\": \"" + strPass +
               "\"" + strExtraGlobal + "}, \"channels\": " + strChannels + "}";
    }
    // Keeps the running server's port, so a posted configuration built with it does not change the
    // port and therefore asks for no restart.
    std::string config(const std::string& strPass, const std::string& strChannels,
                       const std::string& strExtraGlobal = "") const
    {
        return config(m_nPort, strPass, strChannels, strExtraGlobal);
    }

    static void setTree(const std::string& strJson)
    {
        std::lock_guard<std::recursive_mutex> l(g_configLock);
        ASSERT_NE(ruxoSetConfig(strJson.c_str()), nullptr);
    }

    // The same printed form that the routes answer with and save, so bodies and the saved file can
    // be compared with it. Without a tree the print is null and the result is "".
    static std::string printTree()
    {
        std::lock_guard<std::recursive_mutex> l(g_configLock);
        char* sz = cJSON_Print(g_jsonConfig);
        std::string s = sz != nullptr ? sz : "";
        cJSON_free(sz);
        return s;
    }

    /* The channel's "enable" item: -1 missing, 0 false, 1 true, 2 any other type. */
    static int enableOf(int i, std::string* pKey = nullptr)
    {
        // The lock is taken because the web thread rewrites "enable" on start and stop.
        // jsonGetItem also finds "ENABLE", as EnableBecomesABooleanInItsPlace shows, and pKey then
        // receives the key as spelt in the tree.
        std::lock_guard<std::recursive_mutex> l(g_configLock);
        cJSON* ch = jsonGetArrayItem(jsonGetItem(g_jsonConfig, "channels"), i);
        cJSON* e = jsonGetItem(ch, "enable");
        if (e == nullptr)
            return -1;
        if (pKey != nullptr)
            *pKey = e->string;
        return cJSON_IsTrue(e) ? 1 : cJSON_IsFalse(e) ? 0 : 2;
    }

    // Always the loopback address on the fixture's port; strPath carries the query as well, e.g.
    // "/channel1?start".
    std::string url(const std::string& strPath) const
    {
        return "http://127.0.0.1:" + std::to_string(m_nPort) + strPath;
    }
    /* One request, with the stand-ins' lock taken and let go before it and after it: what the test
     * set in the stand-ins before is seen by the web thread, and what the web thread recorded is seen
     * by the test after (a reply through a socket orders them, but not for ThreadSanitizer). */
    static CurlReply request(const std::vector<std::string>& args)
    {
        {
            std::lock_guard<std::mutex> l(g_stubLock);
        }
        CurlReply r = curlRun(args);
        {
            std::lock_guard<std::mutex> l(g_stubLock);
        }
        return r;
    }
    // Extra curl arguments go before the URL, e.g. {"-b", "auth=pw"} to send a cookie.
    CurlReply get(const std::string& strPath, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args = extra;
        args.push_back(url(strPath));
        return request(args);
    }
    // The body goes through a file with --data-binary so that it arrives byte for byte, including
    // the NUL byte one test sends. Every post overwrites the same post.body, and extra arguments
    // may add headers such as If-Match.
    CurlReply post(const std::string& strPath, const std::string& strBody,
                   const std::vector<std::string>& extra = {}) const
    {
        ruxotest::writeFile(m_dir.file("post.body"), strBody);
        std::vector<std::string> args = {"--data-binary", "@" + m_dir.file("post.body"), "-H",
                                         "Content-Type: application/json"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(strPath));
        return request(args);
    }
    // Reads ruxod.json from the temp folder; tests expect "" when nothing has been saved.
    std::string savedFile() const { return ruxotest::readFile(m_dir.file("ruxod.json")); }
};

}  // namespace

/* ---- route order ----------------------------------------------------------------------------- */

TEST_F(Routes, PathsReachTheirRoutesInOrder)
{
    // One request per row: the route is told apart by its body, and "empty" rows also expect
    // status 404.
    struct Case {
        const char* szMethod;
        const char* szPath;
        int nStatus;
        const char* szWhat; /* "status", "runtime", "page", "config", "devices" and "sources" (the
                             * empty device lists: no device library beside this program), "empty" (404) */
    } cases[] = {
        {"GET", "/status", 200, "status"},
        {"GET", "/STATUS", 200, "status"},
        {"GET", "/Status", 200, "status"},
        {"POST", "/status", 200, "status"},
        {"GET", "/status/", 404, "empty"},
        {"GET", "/runtime", 200, "runtime"},
        {"POST", "/RunTime", 200, "runtime"},
        {"GET", "/", 200, "page"},
        {"POST", "/", 200, "page"},
        {"GET", "/config", 200, "config"},
        {"GET", "/CONFIG?import", 200, "config"},
        {"GET", "/decklink_config", 200, "devices"},
        {"POST", "/NDI_Config?timeout=0", 200, "sources"},
        {"GET", "/index.html", 200, "page"},
        {"GET", "/login", 404, "empty"},
        {"GET", "/channel", 404, "empty"},
        {"GET", "/channels", 404, "empty"},
        {"GET", "/nothing/here", 404, "empty"},
        {"GET", "/statusx", 404, "empty"},
    };
    // POST rows send "{}". The rows show that path matching ignores case and the query, and that a
    // trailing slash or any longer name falls through to 404.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.szMethod) + " " + c.szPath);
        CurlReply r = std::string(c.szMethod) == "POST" ? post(c.szPath, "{}") : get(c.szPath);
        EXPECT_EQ(r.nStatus, c.nStatus);
        std::string what = c.szWhat;
        if (what == "status") {
            // Only the first 17 characters are compared, because the rest depends on channel
            // states and processor loads.
            EXPECT_EQ(r.strBody.compare(0, 17, "{\n  \"channels\": ["), 0) << r.strBody;
            EXPECT_EQ(r.header("content-type"), "application/json");
        } else if (what == "runtime") {
            // Only the preview port is looked for here; RuntimeReply compares the whole body.
            EXPECT_NE(r.strBody.find("\"previewPort\": 9527"), std::string::npos) << r.strBody;
        } else if (what == "devices") {
            EXPECT_EQ(r.strBody, "{ \"devices\": [\n ]\n}\n");
        } else if (what == "sources") {
            EXPECT_EQ(r.strBody, "{ \"sources\": [\n ]\n}\n");
        } else if (what == "page") {
            // The page is the file from the web folder byte for byte, for GET and POST alike.
            EXPECT_EQ(r.strBody, ruxotest::readFile(RUXO_WEB_DIR "/index.html"));
        } else if (what == "config") {
            // A GET answers the printed tree; "?import" has a meaning only for posts.
            EXPECT_EQ(r.strBody, printTree());
        } else {
            EXPECT_EQ(r.strBody, "");
        }
    }
    /* None of these reached the channel layer's actions or the configuration. */
    for (const auto& s : g_stub) {
        EXPECT_EQ(s.nStarts + s.nPreviews + (int)s.stopModes.size(), 0);
    }
    EXPECT_TRUE(g_callbacks.empty());
}

/* Without the cookie an API path answers 401, which a script sees as a failure; the page and the
 * other paths a browser opens get the login page. */
TEST_F(Routes, EveryRouteNeedsTheLoginCookie)
{
    // A space, a semicolon and a percent sign force the cookie to be form-encoded: space becomes
    // +, ";" becomes %3B and "%" becomes %25.
    setTree(config("se cret;%", channels(2)));
    const struct {
        const char* szPath;
        bool bApi;
    } cases[] = {
        {"/status", true},      {"/runtime", true},         {"/channel1?start", true}, {"/config", true},
        {"/config?dl=1", true}, {"/decklink_config", true}, {"/ndi_config", true},     {"/CHANNELS", true},
        {"/", false},           {"/index.html", false},     {"/main.js", false},       {"/status/", false},
    };
    // Each path is asked twice, without and with the cookie, so a row proves both the refusal and
    // the way in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szPath);
        CurlReply r = get(c.szPath);
        if (c.bApi) {
            EXPECT_EQ(r.nStatus, 401);
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("www-authenticate"), "Cookie realm=\"RUXOD\"");
            EXPECT_EQ(r.strBody, "login required");
        } else {
            EXPECT_EQ(r.nStatus, 200);
            EXPECT_EQ(r.header("content-type"), "text/html");
            EXPECT_NE(r.strBody.find("Login Authentication"), std::string::npos);
        }
        /* The cookie carries the password form-encoded. */
        CurlReply in = get(c.szPath, {"-H", "Cookie: auth=se+cret%3B%25"});
        // Not 401 is all that is asked, since /status/ answers 404 once past the gate.
        EXPECT_NE(in.nStatus, 401);
        EXPECT_EQ(in.strBody.find("Login Authentication"), std::string::npos) << in.strBody;
    }
    // Posts without the cookie are refused before the body is read into a configuration; the
    // checks after the loop show the tree and its password are unchanged.
    for (const char* szPath : {"/config", "/config?import"}) {
        CurlReply r = post(szPath, config("x", channels(1)));
        EXPECT_EQ(r.nStatus, 401) << szPath;
        EXPECT_EQ(r.strBody, "login required") << szPath;
    }
    EXPECT_EQ(g_stub[0].nStarts, 1) << "only the request with the cookie starts the channel";
    EXPECT_TRUE(g_callbacks.empty()) << "a post without the cookie replaced the configuration";
    EXPECT_NE(printTree().find("se cret;%"), std::string::npos);
    EXPECT_EQ(get("/status", {"-H", "Cookie: auth=se+cret%3B%25"}).nStatus, 200);
}

/* ---- status and runtime ---------------------------------------------------------------------- */

TEST_F(Routes, StatusWithOneRunningAndOneIdleChannel)
{
    // Channel 0 writes its own text; channel 1 stays idle and writes nothing, so its status is the
    // fixed "IDLE".
    g_stub[0].state = RUXO_STATE_RUNNING;
    g_stub[0].bStatusWrites = true;
    g_stub[0].strStatus = "00:01:05   25fps@2000Kbps";
    CurlReply r = get("/status");
    EXPECT_EQ(r.nStatus, 200);
    EXPECT_EQ(r.strBody,
              "{\n  \"channels\": [\n"
              "    {\"state\": \"running\", \"status\": \"00:01:05   25fps@2000Kbps\"},\n"
              "    {\"state\": \"idle\", \"status\": \"IDLE\"}\n"
              "  ],\n  \"cpu\": [12, 3, 0, 7]\n}\n");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("pragma"), "no-cache");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    // Exactly one content-type, so the JSON type replaces any default rather than being added
    // beside it.
    EXPECT_EQ(r.count("content-type"), 1);
    /* Added in the order the web page's replies always had. */
    EXPECT_LT(headerAt(r, "pragma"), headerAt(r, "cache-control"));
    EXPECT_LT(headerAt(r, "cache-control"), headerAt(r, "content-type"));
    EXPECT_EQ(g_nCallsWithoutWebMutex, 0);
}

TEST_F(Routes, StatusEdgesOfTheListsAndTheProcessorTable)
{
    // No channels and no processors give empty arrays; the empty channel list still has its blank
    // line between the brackets.
    setTree(config("", "[]"));
    g_cfg.nCPUs = 0;
    EXPECT_EQ(get("/status").strBody, "{\n  \"channels\": [\n\n  ],\n  \"cpu\": []\n}\n");

    /* More processors than the table samples: the first 64 only. */
    g_cfg.nCPUs = 200;
    // Loads 0..63, so each position in the list equals its index and a cut or shift shows at once.
    for (int k = 0; k < RUXO_MAX_CPUS; k++)
        g_cfg.cpuUsage[k].load_pct = k;
    std::string strBody = get("/status").strBody;
    std::string strCpu;
    for (int k = 0; k < RUXO_MAX_CPUS; k++)
        strCpu += (k ? ", " : "") + std::to_string(k);
    // Of 200 processors only RUXO_MAX_CPUS values are listed, in order.
    EXPECT_NE(strBody.find("\"cpu\": [" + strCpu + "]\n}\n"), std::string::npos) << strBody;

    /* The list ends at the first channel that is not valid (one put into the tree in place). */
    setTree(config("", channels(3)));
    {
        // Done in the installed tree, because setTree would hand the bad channel to the
        // configuration layer, which drops it.
        std::lock_guard<std::recursive_mutex> l(g_configLock);
        cJSON* arr = jsonGetItem(g_jsonConfig, "channels");
        cJSON_ReplaceItemInArray(arr, 1, cJSON_Parse(kBadChannel));
    }
    // Channel 3 is running but comes after the invalid one, so only channel 1 appears in the list.
    g_stub[2].state = RUXO_STATE_RUNNING;
    EXPECT_EQ(get("/status").strBody,
              "{\n  \"channels\": [\n    {\"state\": \"idle\", \"status\": \"IDLE\"}\n"
              "  ],\n  \"cpu\": [" +
                  strCpu + "]\n}\n");
}

TEST_F(Routes, StatusOf64ChannelsInMixedStatesIsValidJson)
{
    setTree(config("", channels(64)));
    /* Status texts that need escaping, one that fills the whole buffer with quotation marks, bytes
     * that are no UTF-8, a multi-byte character cut by the buffer's end, and none at all. */
    const std::string strQuotes(120, '"');
    // 98 letters plus two two-byte characters make 102 bytes. The 100-byte buffer keeps 99: the
    // letters and the first byte of a character, which the reply turns into U+FFFD (EF BF BD).
    std::string strCut(98, 'a');
    strCut += "\xc3\xa9\xc3\xa9"; /* the buffer of 100 cuts the first "é" in half */
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"clip \"07\".mp4", "clip \"07\".mp4"},
        {"back\\slash\\name.ts", "back\\slash\\name.ts"},
        {"tab\tnew\nline\x01\x1f.mp4", "tab\tnew\nline\x01\x1f.mp4"},
        {"caf\xc3\xa9 \xe2\x82\xac.mkv", "caf\xc3\xa9 \xe2\x82\xac.mkv"},
        {"latin1 \xe9t\xe9.avi", "latin1 \xef\xbf\xbdt\xef\xbf\xbd.avi"},
        {strQuotes, strQuotes.substr(0, 99)},
        {strCut, std::string(98, 'a') + "\xef\xbf\xbd"},
        {"</script>&<b>", "</script>&<b>"},
    };
    // The state follows i % 4, so channels 1, 5, 9 ... are running and each state appears 16
    // times.
    const RUXO_CHANNEL_STATE states[4] = {RUXO_STATE_RUNNING, RUXO_STATE_IDLE, RUXO_STATE_PREVIEW, RUXO_STATE_STOPPING};
    for (int i = 0; i < 64; i++) {
        g_stub[i].state = states[i % 4];
        g_stub[i].bStatusWrites = (i % 8) != 4; /* every eighth running channel reports nothing */
        // The text changes every four channels, so each text is written once under each state;
        // with 16 groups and 8 texts, every text is seen twice.
        g_stub[i].strStatus = texts[(i / 4) % texts.size()].first;
    }
    CurlReply r = get("/status");
    ASSERT_EQ(r.nStatus, 200);
    // A second, stricter JSON check on the raw body; a nonzero result means the body passed.
    EXPECT_EQ(curlStrictJson(m_dir.path(), r.strBody) != 0, true) << r.strBody;

    cJSON* json = cJSON_Parse(r.strBody.c_str());
    ASSERT_NE(json, nullptr) << r.strBody;
    cJSON* arr = cJSON_GetObjectItem(json, "channels");
    ASSERT_EQ(cJSON_GetArraySize(arr), 64);
    const char* const names[4] = {"running", "idle", "preview", "stopping"};
    const char* const fixed[4] = {nullptr, "IDLE", "PREVIEW", "STOPPING"};
    for (int i = 0; i < 64; i++) {
        SCOPED_TRACE(i);
        cJSON* e = cJSON_GetArrayItem(arr, i);
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(e, "state")), names[i % 4]);
        const char* szStatus = cJSON_GetStringValue(cJSON_GetObjectItem(e, "status"));
        ASSERT_NE(szStatus, nullptr);
        if (i % 4 != 0)
            EXPECT_STREQ(szStatus, fixed[i % 4]);
        else if (i % 8 == 4)
            EXPECT_STREQ(szStatus, "RUNNING");
        else
            EXPECT_EQ(std::string(szStatus), texts[(i / 4) % texts.size()].second);
    }
    // The processor list still holds the fixture's four loads.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(json, "cpu")), 4);
    cJSON_Delete(json);
}

/* The status reply keeps what it read of the tree and of each status text between requests: a
 * posted configuration changes the channel list at once, and a status text that changes (to one
 * that needs escaping and back) is never answered with the one before. */
TEST_F(Routes, StatusFollowsPostedConfigurationsAndChangingTexts)
{
    const std::string strIdle = "    {\"state\": \"idle\", \"status\": \"IDLE\"}";
    // Builds the exact expected reply from entry lines, joined by ",\n", followed by the fixture's
    // processor loads.
    auto list = [&](std::vector<std::string> entries) {
        std::string s = "{\n  \"channels\": [\n";
        for (size_t i = 0; i < entries.size(); i++)
            s += (i ? ",\n" : "") + entries[i];
        return s + "\n  ],\n  \"cpu\": [12, 3, 0, 7]\n}\n";
    };
    EXPECT_EQ(get("/status").strBody, list({strIdle, strIdle}));
    // Each post is followed at once by a status with the new channel count, 3 and then 1, so the
    // reply never reuses an earlier list.
    ASSERT_EQ(post("/config", config("", channels(3))).nStatus, 200);
    EXPECT_EQ(get("/status").strBody, list({strIdle, strIdle, strIdle}));
    ASSERT_EQ(post("/config", config("", channels(1))).nStatus, 200);
    EXPECT_EQ(get("/status").strBody, list({strIdle}));

    g_stub[0].state = RUXO_STATE_RUNNING;
    g_stub[0].bStatusWrites = true;
    // The second text needs escaping and the third is the first again, so a reply reusing the
    // earlier escaped or unescaped form would differ. The last one is shorter than the one before
    // and is expected exactly, without any of its tail.
    const std::pair<const char*, const char*> texts[] = {
        {"clip.mp4", "clip.mp4"}, {"clip \"2\".mp4", "clip \\\"2\\\".mp4"},
        {"clip.mp4", "clip.mp4"}, {"00:00:01   25fps@900Kbps", "00:00:01   25fps@900Kbps"},
        {"00:00:01", "00:00:01"}, /* shorter: the rest of the buffer is left from before */
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.first);
        g_stub[0].strStatus = text.first;
        EXPECT_EQ(get("/status").strBody,
                  list({std::string("    {\"state\": \"running\", \"status\": \"") + text.second + "\"}"}));
    }
    // With nothing written the reply is "RUNNING", not the last text, so the route fills the
    // buffer afresh for each request.
    g_stub[0].bStatusWrites = false;
    EXPECT_EQ(get("/status").strBody, list({"    {\"state\": \"running\", \"status\": \"RUNNING\"}"}));
    EXPECT_EQ(g_nCallsWithoutWebMutex, 0);
}

TEST_F(Routes, RuntimeReply)
{
    // The whole body is compared, including the missing newline after the closing brace, so the
    // application's identity, version and preview port must change here together with the code.
    CurlReply r = get("/runtime");
    EXPECT_EQ(r.nStatus, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("pragma"), "no-cache");
    EXPECT_EQ(r.strBody,
              "{\n  \"app\": \"Strovanta!\",\n  \"appAbbr\": \"RUXOD\",\n  \"title\": \"Strovanta!\",\n"
              "  \"version\": \"6.2.5.1a\",\n  \"channels\": 64,\n"
              "  \"website\": \"https://www.strovanta.example\",\n"
              "  \"email\": \"support@strovanta.example\",\n  \"platform\": \"linux\",\n"
              "  \"previewPort\": 9527,\n  \"https\": false\n}");
}

/* ---- channel actions ------------------------------------------------------------------------- */

TEST_F(Routes, ChannelActions)
{
    struct Case {
        const char* szPath;
        RUXO_CHANNEL_STATE before; /* of the addressed channel (channel 1 unless the path says) */
        int iChannel;              /* 0-based index that the action reaches, -1 for none */
        int nStatus;
        int nStarts, nPreviews;
        std::vector<int> stops;
        int nEnable; /* afterwards: -1 missing (untouched), 0 false, 1 true */
    } cases[] = {
        {"/channel1?start", RUXO_STATE_IDLE, 0, 200, 1, 0, {}, 1},
        {"/channel1?START", RUXO_STATE_IDLE, 0, 200, 1, 0, {}, 1},
        {"/channel2x?stop", RUXO_STATE_RUNNING, 1, 200, 0, 0, {0}, 0},
        {"/channel1?start", RUXO_STATE_RUNNING, 0, 200, 0, 0, {}, 1},
        {"/channel1?start", RUXO_STATE_STOPPING, 0, 200, 0, 0, {}, 1},
        {"/channel1?stop", RUXO_STATE_IDLE, 0, 200, 0, 0, {}, 0},
        {"/channel1?stop", RUXO_STATE_PREVIEW, 0, 200, 0, 0, {0}, 0},
        {"/channel1?Stop", RUXO_STATE_STOPPING, 0, 200, 0, 0, {1}, 0},
        {"/channel1?preview", RUXO_STATE_IDLE, 0, 200, 0, 1, {}, -1},
        {"/channel1?preview", RUXO_STATE_RUNNING, 0, 200, 0, 0, {}, -1},
        {"/channel1?start=1", RUXO_STATE_IDLE, 0, 200, 0, 0, {}, -1},
        {"/channel1?start&x=1", RUXO_STATE_IDLE, 0, 200, 0, 0, {}, -1},
        {"/channel1", RUXO_STATE_IDLE, 0, 200, 0, 0, {}, -1},
        {"/channel1?", RUXO_STATE_IDLE, 0, 200, 0, 0, {}, -1},
        {"/CHANNEL02?start", RUXO_STATE_IDLE, 1, 200, 1, 0, {}, 1},
        {"/channel0?start", RUXO_STATE_IDLE, -1, 404, 0, 0, {}, -1},
        {"/channel?start", RUXO_STATE_IDLE, -1, 404, 0, 0, {}, -1},
        {"/channels?start", RUXO_STATE_IDLE, -1, 404, 0, 0, {}, -1},
        {"/channel-1?start", RUXO_STATE_IDLE, -1, 404, 0, 0, {}, -1},
        {"/channel+1?start", RUXO_STATE_IDLE, -1, 404, 0, 0, {}, -1},
        {"/channel3?start", RUXO_STATE_IDLE, -1, 404, 0, 0, {}, -1},
        {"/channel99999999999999999999?start", RUXO_STATE_IDLE, -1, 404, 0, 0, {}, -1},
    };
    // The rows show that the action word ignores case; a value or another parameter makes the
    // request do nothing; digits may carry leading zeros or trailing letters; and 0, a missing
    // number, a sign, a channel beyond the tree or an overflowing number answer 404.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szPath);
        // The tree's channels carry no "enable", so -1 afterwards proves that a request left it
        // alone.
        resetStubs();
        setTree(config("", channels(2,
                                    "{\"input\": {\"sources\": [{\"url\": \"/a\"}]}, \"output\": "
                                    "{\"targets\": [{\"video\": {\"codec\": \"h264\"}}]}}")));
        // 404 rows have no channel, so channel 0 is set up and must then show no call at all.
        const int iAddressed = c.iChannel >= 0 ? c.iChannel : 0;
        g_stub[iAddressed].state = c.before;
        CurlReply r = get(c.szPath);
        EXPECT_EQ(r.nStatus, c.nStatus);
        // Action replies have no body and no content type, whether the action ran, was passed over
        // or the channel was unknown.
        EXPECT_EQ(r.strBody, "");
        EXPECT_FALSE(r.hasHeader("content-type"));
        // Both channels are checked in every case, so an action reaching the wrong channel fails
        // too.
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            const bool bHere = i == c.iChannel;
            EXPECT_EQ(g_stub[i].nStarts, bHere ? c.nStarts : 0);
            EXPECT_EQ(g_stub[i].nPreviews, bHere ? c.nPreviews : 0);
            EXPECT_EQ(g_stub[i].stopModes, bHere ? c.stops : std::vector<int>());
            EXPECT_EQ(enableOf(i), bHere ? c.nEnable : -1);
        }
        /* A stop, and only a stop, cancels the channel's pending restart, whatever its state. */
        EXPECT_EQ(g_cancels, c.nEnable == 0 ? std::vector<int>{c.iChannel} : std::vector<int>());
        EXPECT_EQ(g_nCallsWithoutWebMutex, 0);
    }
    // "enable" changes in memory only: no action writes ruxod.json.
    EXPECT_EQ(savedFile(), "") << "a channel action saved the configuration";
}

TEST_F(Routes, EnableBecomesABooleanInItsPlace)
{
    // "enable" is spelt in capitals and holds a string, and an extra member follows, to show how
    // the start treats a value of the wrong type.
    setTree(config("",
                   "[{\"ENABLE\": \"yes\", \"input\": {\"sources\": [{\"url\": \"/a\"}]}, "
                   "\"output\": {\"targets\": [{\"video\": {\"codec\": \"h264\"}}]}, \"memo\": \"m\"}]"));
    // The start turns the value into true while keeping the key as spelt.
    EXPECT_EQ(get("/channel1?start").nStatus, 200);
    std::string strKey;
    EXPECT_EQ(enableOf(0, &strKey), 1);
    EXPECT_EQ(strKey, "ENABLE");
    std::string strTree = printTree();
    // The key still comes before "input", so the item was replaced in its place, not removed and
    // appended at the end.
    EXPECT_LT(strTree.find("\"ENABLE\""), strTree.find("\"input\"")) << strTree;
    EXPECT_EQ(strTree.find("yes"), std::string::npos);
    // A stop sets the same item to false.
    EXPECT_EQ(get("/channel1?stop").nStatus, 200);
    EXPECT_EQ(enableOf(0), 0);
}

TEST_F(Routes, StartResultCodesAndTheirTexts)
{
    // Each row is a start result and the reply it gives. Several codes answer 400 with an empty
    // body, and any nonzero code is 400.
    const struct {
        int nCode;
        int nStatus;
        const char* szText;
    } cases[] = {
        {0, 200, ""},
        {-1, 400, "not initialized"},
        {-2, 400, "invalid channel"},
        {-3, 400, "channel busy"},
        {-5, 400, ""},
        {-6, 400, ""},
        {-7, 400, "source url not valid"},
        {-8, 400, "target url not valid"},
        {-9, 400, "target codec not valid"},
        {-10, 400, ""},
        {-12, 400, "channel log cannot be written"},
        {-13, 400, ""},
        {-14, 400, "out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nCode);
        resetStubs();
        setTree(config("", channels(1)));
        g_stub[0].nStartResult = c.nCode;
        CurlReply r = get("/channel1?start");
        EXPECT_EQ(r.nStatus, c.nStatus);
        EXPECT_EQ(r.strBody, c.szText);
        // The connection is kept open after a failed start as well as after a successful one.
        EXPECT_EQ(r.header("connection"), "Keep-Alive");
        EXPECT_EQ(g_stub[0].nStarts, 1);
        EXPECT_EQ(enableOf(0), 1) << "enable is set also after a failed start";
    }
    /* A preview that fails is not reported. */
    resetStubs();
    // A failed preview still answers 200 with an empty body; only the count shows it happened.
    g_stub[0].nPreviewResult = -3;
    CurlReply r = get("/channel1?preview");
    EXPECT_EQ(r.nStatus, 200);
    EXPECT_EQ(r.strBody, "");
    EXPECT_EQ(g_stub[0].nPreviews, 1);
}

/* ---- configuration post ---------------------------------------------------------------------- */

TEST_F(Routes, PlainPostAnswersTheStoredConfigurationAndSetsTheCookie)
{
    /* One valid and one invalid channel, a "global" without the defaults the layer adds. */
    const std::string strPost = "{\"global\": {\"httpPort\": " + std::to_string(m_nPort) +
                                ", \"log\": 32, \"loginPass\": \"p w;d=%\\u00e9\"}, \"channels\": [" + kChannel + ", " +
                                kBadChannel + "]}";
    // The password holds a space, a semicolon, an equals sign, a percent sign and an escaped é, to
    // test both the saved tree and the cookie encoding.
    CurlReply r = post("/config", strPost);
    EXPECT_EQ(r.nStatus, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("connection"), "Keep-Alive");
    const std::string strTree = printTree();
    // The reply, the installed tree and the saved file are the same text.
    EXPECT_EQ(r.strBody, strTree);
    EXPECT_EQ(savedFile(), strTree);
    cJSON* json = cJSON_Parse(r.strBody.c_str());
    ASSERT_NE(json, nullptr);
    // The invalid channel was dropped, leaving one.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(json, "channels")), 1);
    // The layer added its default for "autoRestart", which the post lacked.
    EXPECT_TRUE(cJSON_HasObjectItem(cJSON_GetObjectItem(json, "global"), "autoRestart"));
    cJSON_Delete(json);
    // The posted log level took effect at once.
    EXPECT_EQ(g_cfg.nLogLevel, 32);
    // The port is unchanged, so the hook is called with 0: no server restart.
    EXPECT_EQ(g_callbacks, std::vector<int>{0});
    /* The restarts that the new tree makes void are cancelled before it is installed; the slots
     * of channels it no longer holds (or moved) are stopped once it is, knowing the count before. */
    EXPECT_EQ(g_cancelsFor, std::vector<int>{1});
    EXPECT_EQ(g_removedStops, std::vector<int>{1});
    EXPECT_EQ(g_removedStopsBefore, std::vector<int>{2});
    EXPECT_EQ(g_nCallsWithoutWebMutex, 0);

    /* The new cookie: the password percent-encoded, with the login cookie's attributes. */
    std::string strCookie = r.header("set-cookie");
    EXPECT_EQ(strCookie, cgiLoginCookie("p w;d=%\xc3\xa9"));
    EXPECT_EQ(strCookie.compare(0, 5, "auth="), 0) << strCookie;
    // The value runs up to the first ";" and may hold none of the characters a raw cookie value
    // cannot carry.
    const std::string strValue = strCookie.substr(0, strCookie.find(';'));
    EXPECT_EQ(strValue.find_first_of(" ,\"\\"), std::string::npos) << strCookie;
    EXPECT_NE(strCookie.find("SameSite=Strict"), std::string::npos) << strCookie;

    /* The cookie that curl keeps from this reply passes the gate. */
    setTree(config("", channels(1)));
    // The tree is first reset to no password so that this post gets in without a cookie; -c makes
    // curl store the cookie from its reply.
    const std::string strJar = m_dir.file("jar");
    ruxotest::writeFile(m_dir.file("post.body"), strPost);
    request({"-c", strJar, "--data-binary", "@" + m_dir.file("post.body"), url("/config")});
    // -b sends the stored cookie, which must match the password the post just installed.
    CurlReply in = get("/status", {"-b", strJar});
    EXPECT_EQ(in.nStatus, 200);
    EXPECT_EQ(in.strBody.compare(0, 17, "{\n  \"channels\": ["), 0) << in.strBody;
    // Without the cookie the same request is refused, so the new password is in force.
    EXPECT_EQ(get("/status").nStatus, 401);
}

TEST_F(Routes, PlainPostWithoutPasswordSetsNoCookie)
{
    // An empty password makes the login optional, and no cookie is set.
    CurlReply r = post("/config", config("", channels(1)));
    EXPECT_EQ(r.nStatus, 200);
    EXPECT_FALSE(r.hasHeader("set-cookie"));
}

TEST_F(Routes, ImportRedirectsWithoutBodyAndSetsTheCookieOfItsPassword)
{
    // Only the bare word "import", in any case, counts; with a value or another parameter it is a
    // plain post.
    const struct {
        const char* szPath;
        bool bImport;
    } cases[] = {
        {"/config?import", true},    {"/CONFIG?IMPORT", true},    {"/config?Import", true},
        {"/config?import=1", false}, {"/config?import&x", false}, {"/config?x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szPath);
        resetStubs();
        // The saved file is removed so that savedFile shows this case's save.
        unlink((m_dir.file("ruxod.json")).c_str());
        // The cookie matches the posted password; with the empty password of the current tree it
        // is not needed to get in.
        CurlReply r = post(c.szPath, config("newpass", channels(3)), {"-b", "auth=newpass"});
        EXPECT_EQ(savedFile(), printTree());
        EXPECT_NE(printTree().find("newpass"), std::string::npos);
        if (c.bImport) {
            // An import answers 301 to "/" with an empty body, yet it keeps one content-type,
            // placed before the location.
            EXPECT_EQ(r.nStatus, 301);
            EXPECT_EQ(r.header("location"), "/");
            EXPECT_EQ(r.strBody, "");
            EXPECT_EQ(r.header("content-type"), "application/json");
            /* The page that loads after the redirect gets past the login with it. */
            EXPECT_EQ(r.header("set-cookie"), "auth=newpass; SameSite=Strict; HttpOnly");
            EXPECT_EQ(r.count("content-type"), 1);
            EXPECT_LT(headerAt(r, "content-type"), headerAt(r, "location"));
        } else {
            // A plain post answers the tree, with the cookie placed before its content type.
            EXPECT_EQ(r.nStatus, 200);
            EXPECT_EQ(r.strBody, printTree());
            EXPECT_TRUE(r.hasHeader("set-cookie"));
            EXPECT_EQ(r.count("content-type"), 1);
            EXPECT_LT(headerAt(r, "set-cookie"), headerAt(r, "content-type"));
        }
        // Imports and plain posts both call the hook once with 0.
        EXPECT_EQ(g_callbacks, std::vector<int>{0});
        // Each case starts again from a tree without a password.
        setTree(config("", channels(2)));
    }
    /* After an import that changed the password a request without its cookie is refused; one with
     * the cookie the import set gets in. An import without a password sets none. */
    CurlReply r = post("/config?import", config("other", channels(1)));
    EXPECT_EQ(r.header("set-cookie"), "auth=other; SameSite=Strict; HttpOnly");
    EXPECT_EQ(get("/status").nStatus, 401);
    EXPECT_EQ(request({"-b", "auth=other", url("/status")}).nStatus, 200);
    // The password "other" is now in force, so the cookie is needed; the posted configuration
    // drops the password and no cookie is set.
    r = post("/config?import", config("", channels(1)), {"-b", "auth=other"});
    EXPECT_EQ(r.nStatus, 301);
    EXPECT_FALSE(r.hasHeader("set-cookie"));
}

TEST_F(Routes, MultipartPostsCarryTheFirstPartOnly)
{
    const std::string strJson = config("", channels(2));
    const std::string strFile = m_dir.file("upload.json");
    ruxotest::writeFile(strFile, strJson);
    for (const char* szPath : {"/config", "/config?import"}) {
        SCOPED_TRACE(szPath);
        resetStubs();
        setTree(config("", "[]"));
        // curl sends a multipart form whose first part is the JSON file and whose second part is
        // not JSON. Both routes accept it, so only the first part is read.
        CurlReply r = request(
            {"-F", "file=@" + strFile + ";type=application/json", "-F", "second=not json at all", url(szPath)});
        // The plain route answers 200 and the import 301.
        EXPECT_EQ(r.nStatus, std::string(szPath) == "/config" ? 200 : 301);
        // Held while the test thread reads the installed tree.
        std::lock_guard<std::recursive_mutex> l(g_configLock);
        EXPECT_EQ(jsonGetArraySize(jsonGetItem(g_jsonConfig, "channels")), 2);
    }
    // The last upload was saved as installed.
    EXPECT_EQ(savedFile(), printTree());
}

TEST_F(Routes, ServerSettingChangesArmTheRestart)
{
    const std::string strPort = std::to_string(m_nPort);
    /* HTTPS is only taken with files the server can use. */
    const std::string strCert = m_dir.file("cert.pem"), strKey = m_dir.file("key.pem");
    // Makes a self-signed EC certificate and key for a "tls on" case; without usable files the
    // switch would not be taken.
    RunResult rr = runCaptured({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-subj", "/CN=ruxotest", "-days", "2", "-keyout", strKey, "-out", strCert});
    ASSERT_EQ(rr.nExit, 0) << rr.strOut;
    const std::string strFiles = ", \"sslCert\": \"" + strCert + "\", \"sslKey\": \"" + strKey + "\"";
    // nRestart is the single argument the hook is expected to get for that change.
    struct Case {
        const char* szName;
        std::string strBefore, strAfter; /* "global" members */
        int nRestart;
    } cases[] = {
        {"unchanged", "\"httpPort\": " + strPort, "\"httpPort\": " + strPort, 0},
        {"port", "\"httpPort\": " + strPort, "\"httpPort\": " + std::to_string(m_nPort + 1), 1},
        {"port as text", "\"httpPort\": " + strPort, "\"httpPort\": \"" + strPort + "\"", 0},
        {"tls on", "\"httpPort\": " + strPort, "\"httpPort\": " + strPort + ", \"sslEnable\": true" + strFiles, 1},
        {"tls \"true\"", "\"httpPort\": " + strPort, "\"httpPort\": " + strPort + ", \"sslEnable\": \"true\"", 0},
        {"cert", "\"httpPort\": " + strPort + ", \"sslCert\": \"/a.pem\"",
         "\"httpPort\": " + strPort + ", \"sslCert\": \"/A.pem\"", 1},
        {"key", "\"httpPort\": " + strPort, "\"httpPort\": " + strPort + ", \"sslKey\": \"/k.pem\"", 1},
        {"password and log", "\"httpPort\": " + strPort,
         "\"httpPort\": " + strPort + ", \"log\": 7, \"ipACL\": \"allow all\"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        setTree("{\"global\": {" + c.strBefore + "}, \"channels\": []}");
        resetStubs();
        // The rows show that a port change, TLS switched on with files, a changed certificate path
        // (case counts) or a new key arm the restart. The same port as a string, "true" as a
        // string, the log level or the access list do not.
        CurlReply r = post("/config", "{\"global\": {" + c.strAfter + "}, \"channels\": []}");
        EXPECT_EQ(r.nStatus, 200);
        EXPECT_EQ(g_callbacks, std::vector<int>{c.nRestart});
    }
    /* A tree without "httpPort" (or without "global") reads port 0; the default 8888 that the
     * post adds differs. Only recorded here: nothing moves to 8888. */
    for (const char* szBefore : {"{\"global\": {\"log\": 0}, \"channels\": []}", "{\"channels\": []}"}) {
        SCOPED_TRACE(szBefore);
        {
            std::lock_guard<std::recursive_mutex> l(g_configLock);
            cJSON_Delete(g_jsonConfig);
            g_jsonConfig = cJSON_Parse(szBefore); /* as loaded, without the defaults */
        }
        resetStubs();
        EXPECT_EQ(post("/config", "{\"global\": {\"log\": 0}}").nStatus, 200);
        // The old tree reads port 0 and the new one 8888, so the hook gets 1.
        EXPECT_EQ(g_callbacks, std::vector<int>{1});
    }
}

TEST_F(Routes, PostsThatAreNoConfigurationChangeNothing)
{
    // A saved baseline with log level 5, so each refused post below can be shown to leave file,
    // tree and level alone.
    ASSERT_EQ(post("/config", config("", channels(2), ", \"log\": 5")).nStatus, 200);
    const std::string strFile = savedFile();
    const std::string strTree = printTree();
    ASSERT_FALSE(strFile.empty());
    // The tree's address is kept to show that no refused post replaces the installed object, even
    // with an equal copy.
    cJSON* pTree = g_jsonConfig;

    std::string strHuge = config("", channels(2));
    // The pad goes in before the last "}", so the body is valid JSON that is larger than
    // RUXO_CGI_POST_MAX by the whole configuration text.
    strHuge.insert(strHuge.size() - 1, ", \"pad\": \"" + std::string(RUXO_CGI_POST_MAX, 'x') + "\"");
    const std::string strValid = config("", channels(2));
    const char* const kNoJson = "not valid JSON";
    const char* const kAfter = "text after the JSON value";
    const char* const kNoObject = "the document is not a JSON object";
    const char* const kPass = "\"loginPass\" is neither a string nor an integer number";
    const char* const kNoConfig = "not a configuration: it has neither \"global\" nor \"channels\"";
    const struct {
        std::string strBody;
        int nStatus;
        // The reply body is compared exactly. The 413 text ends with a newline, while the
        // configuration reasons do not.
        const char* szReason; /* the reply's one line */
    } bodies[] = {
        {"", 400, kNoJson},
        {"not json", 400, kNoJson},
        {"{\"global\": ", 400, kNoJson},
        {"{\"global\": {\"log\": 1,}}x", 400, kNoJson},
        /* One "}" too many closes the document early: the channels after it are not dropped. */
        {"{\"global\": {\"log\": 0}}, \"channels\": " + channels(1) + "}", 400, kAfter},
        {strValid + " trailing", 400, kAfter},
        {strValid + std::string(1, '\0') + "{}", 400, "a NUL byte in the text"},
        /* Only an object is a configuration. */
        {"[]", 400, kNoObject},
        {"null", 400, kNoObject},
        {"\"text\"", 400, kNoObject},
        {"1", 400, kNoObject},
        /* ... and only one with either part of a configuration. */
        {"{}", 400, kNoConfig},
        {"{\"foo\": 1}", 400, kNoConfig},
        {"{\"global\": 1, \"channels\": {}}", 400, kNoConfig},
        /* A password that is no text and no integer. */
        {"{\"global\": {\"loginPass\": null}}", 400, kPass},
        {"{\"global\": {\"loginPass\": true}}", 400, kPass},
        {"{\"global\": {\"loginPass\": false}}", 400, kPass},
        {"{\"global\": {\"loginPass\": 2.5}}", 400, kPass},
        {"{\"global\": {\"loginPass\": [\"pw\"]}}", 400, kPass},
        {"{\"global\": {\"loginPass\": {\"a\": 1}}}", 400, kPass},
        /* Longer than the collection limit: refused whole, not cut. */
        {strHuge, 413, "request body too large\n"},
    };
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.strBody.substr(0, 40));
        resetStubs();
        // Reset before every post, so a level applied from any body would show.
        g_cfg.nLogLevel = 5;
        // Every refused post also leaves out the cookie, the save, the restart hook, the
        // removed-channel stops and the cancels.
        CurlReply r = post("/config", b.strBody);
        EXPECT_EQ(r.nStatus, b.nStatus);
        EXPECT_FALSE(r.hasHeader("set-cookie"));
        EXPECT_EQ(r.strBody, b.szReason);
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(savedFile(), strFile);
        EXPECT_EQ(printTree(), strTree);
        EXPECT_EQ(g_jsonConfig, pTree);
        EXPECT_EQ(g_cfg.nLogLevel, 5);
        EXPECT_TRUE(g_callbacks.empty());
        EXPECT_TRUE(g_removedStops.empty());
        EXPECT_TRUE(g_cancelsFor.empty());
    }
    /* The import flag changes nothing about that. */
    EXPECT_EQ(post("/config?import", "nope").nStatus, 400);
    // With the import flag, a document that is not an object still answers 400 and not the 301
    // redirect.
    EXPECT_EQ(post("/config?import", "[1]").nStatus, 400);
    EXPECT_EQ(savedFile(), strFile);
    /* And the server still serves. */
    EXPECT_EQ(get("/status").nStatus, 200);
}

TEST_F(Routes, AnIntegerPasswordIsItsDecimalText)
{
    // An integer password is accepted, and its cookie is the decimal text.
    CurlReply r = post("/config", "{\"global\": {\"httpPort\": " + std::to_string(m_nPort) +
                                      ", \"loginPass\": 123456}, \"channels\": []}");
    ASSERT_EQ(r.nStatus, 200);
    EXPECT_EQ(r.header("set-cookie"), cgiLoginCookie("123456"));
    /* The gate asks for it: no cookie, no way in. */
    EXPECT_EQ(get("/status").nStatus, 401);
    EXPECT_EQ(get("/status", {"-b", "auth=123456"}).strBody.compare(0, 17, "{\n  \"channels\": ["), 0);
    // A value that differs by one digit is refused.
    EXPECT_EQ(get("/status", {"-b", "auth=123457"}).nStatus, 401);
    /* Saved as it was posted. */
    EXPECT_NE(savedFile().find("\"loginPass\":\t123456"), std::string::npos) << savedFile();
}

TEST_F(Routes, ASaveThatFailsAnswers500WithItsReasonAndChangesNothing)
{
    // Text and address of the tree are kept to show that a failed save installs nothing.
    const std::string strTree = printTree();
    cJSON* pTree = g_jsonConfig;
    g_cfg.nLogLevel = 5;
    // The configuration path points into a folder that does not exist, so writing ruxod.json
    // fails.
    ruxoSetConfigPath((m_dir.file("gone")).c_str()); /* a folder that does not exist */
    CurlReply r = post("/config", config("pw", channels(1)));
    // Restored right after the request, so later saves in this test and the next go to the temp
    // folder.
    ruxoSetConfigPath(m_dir.path().c_str());
    EXPECT_EQ(r.nStatus, 500);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    // The reason is "cannot write" followed by the full path and the system's error text.
    EXPECT_EQ(r.strBody, "cannot write " + m_dir.path() + "/gone/ruxod.json: No such file or directory");
    EXPECT_FALSE(r.hasHeader("set-cookie"));
    // The save is attempted before the tree is installed, and its failure keeps the old tree, log
    // level and hook untouched.
    EXPECT_EQ(g_jsonConfig, pTree);
    EXPECT_EQ(printTree(), strTree);
    EXPECT_EQ(g_cfg.nLogLevel, 5);
    EXPECT_TRUE(g_callbacks.empty());
    /* The same post, once it can be saved, goes through. */
    EXPECT_EQ(post("/config", config("", channels(1))).nStatus, 200);
    // The log level from the successful post was applied.
    EXPECT_EQ(g_cfg.nLogLevel, 0);
}

TEST_F(Routes, WithoutATreeTheDownloadAnswers503WithTheReason)
{
    {
        // Removes the installed tree as if none had been loaded.
        std::lock_guard<std::recursive_mutex> l(g_configLock);
        cJSON_Delete(g_jsonConfig);
        g_jsonConfig = nullptr;
    }
    // The reason names the configuration file it concerns.
    const std::string strReason = ruxoConfigNoTreeReason();
    EXPECT_NE(strReason.find(m_dir.file("ruxod.json")), std::string::npos) << strReason;
    // The query makes no difference to the 503.
    for (const char* szPath : {"/config", "/CONFIG?x=1"}) {
        CurlReply r = get(szPath);
        EXPECT_EQ(r.nStatus, 503) << szPath;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.strBody, strReason);
    }
    /* A post from this host installs a configuration; from then on there is a tree. */
    EXPECT_EQ(post("/config", config("", channels(1))).nStatus, 200);
    // Once a post has installed a tree, the reason is empty and downloads work again.
    EXPECT_EQ(ruxoConfigNoTreeReason(), "");
    EXPECT_EQ(get("/config").nStatus, 200);
}

/* ---- configuration versions ------------------------------------------------------------------- */

TEST(IfMatch, ListsOfEntityTags)
{
    // A 16-character version, as the configuration versions are compared below.
    const char* const szVersion = "0123456789abcdef";
    // The rows show that tags are compared exactly in case and length. Weak tags never match; "*"
    // matches any nonempty version; with no version nothing matches. The list is split at commas
    // outside quotation marks, and pieces that are no tag are passed over.
    const struct {
        const char* szList;
        const char* szVersion;
        bool bTakes;
    } cases[] = {
        {"\"0123456789abcdef\"", szVersion, true},
        {"\"0123456789abcdee\"", szVersion, false},
        {"\"0123456789ABCDEF\"", szVersion, false},   /* compared exactly */
        {"\"0123456789abcdef0\"", szVersion, false},  /* longer */
        {"\"0123456789abcde\"", szVersion, false},    /* shorter */
        {"0123456789abcdef", szVersion, false},       /* no quotation marks: no entity tag */
        {"W/\"0123456789abcdef\"", szVersion, false}, /* weak */
        {"w/\"0123456789abcdef\"", szVersion, false}, /* no tag at all */
        {"*", szVersion, true},
        {" * ", szVersion, true},
        {"*", "", false}, /* no configuration */
        {"\"\"", "", false},
        {"\"a\", \"0123456789abcdef\"", szVersion, true}, /* a list */
        {"\"a\",\"b\" ,\t\"0123456789abcdef\"", szVersion, true},
        {"W/\"0123456789abcdef\", \"a\"", szVersion, false},
        {"W/\"x\", \"0123456789abcdef\"", szVersion, true},
        {"\"a,\"0123456789abcdef\"\"", szVersion, false}, /* a comma inside a tag */
        {"\"a,b\", \"0123456789abcdef\"", szVersion, true},
        {"junk, \"0123456789abcdef\"", szVersion, true}, /* a piece that is no tag is passed over */
        {"\"0123456789abcdef", szVersion, false},        /* not closed */
        {"", szVersion, false},
        {",,,", szVersion, false},
    };
    // The header text and the version are given directly, without a server.
    for (const auto& c : cases)
        EXPECT_EQ(cgiIfMatchTakes(c.szList, c.szVersion), c.bTakes) << c.szList << " / " << c.szVersion;
}

/* Without a tree there is no version: nothing in If-Match is met, "*" neither, and the status and
 * the configuration carry no ETag; a post without a condition installs one, which has a version. */
TEST_F(Routes, WithoutATreeNoVersionIsMet)
{
    // 18 characters, as a 16-character version between quotation marks would be.
    const std::string strTag = get("/config").header("etag");
    EXPECT_EQ(strTag.size(), 18u) << strTag;
    // Status and configuration carry the same ETag for the same tree.
    EXPECT_EQ(get("/status").header("etag"), strTag);
    {
        std::lock_guard<std::recursive_mutex> l(g_configLock);
        cJSON_Delete(g_jsonConfig);
        g_jsonConfig = nullptr;
    }
    EXPECT_FALSE(get("/status").hasHeader("etag"));
    EXPECT_FALSE(get("/config").hasHeader("etag"));
    // Without a tree, neither "*" nor the old tag is met, so both posts answer 412 and install
    // nothing.
    for (const std::string& strCondition : {std::string("*"), strTag}) {
        CurlReply r = post("/config", config("", channels(1)), {"-H", "If-Match: " + strCondition});
        EXPECT_EQ(r.nStatus, 412) << strCondition;
        EXPECT_EQ(r.strBody, "the configuration was changed elsewhere since this page loaded it");
    }
    // The refused posts left the tree missing.
    EXPECT_NE(ruxoConfigNoTreeReason(), "");
    CurlReply r = post("/config", config("", channels(1)));
    EXPECT_EQ(r.nStatus, 200);
    EXPECT_EQ(r.header("etag").size(), 18u);
    // The new tree has a version, and both routes report it.
    EXPECT_EQ(get("/status").header("etag"), r.header("etag"));
    // With a tree in place, "*" is met.
    EXPECT_EQ(post("/config", config("", channels(2)), {"-H", "If-Match: *"}).nStatus, 200);
}

/* cJSON allocations of print-buffer size fail while this is set (tree items and short strings are
 * smaller), so a configuration parses but cannot be printed. */
static std::atomic<bool> s_bFailLargeAllocs{false};
static void* failingMalloc(size_t cb)
{
    // Atomic because the allocation runs on the web thread while the test thread sets the flag.
    // Allocations below 256 bytes still succeed, so parsing works.
    if (s_bFailLargeAllocs.load() && cb >= 256)
        return nullptr;
    return malloc(cb);
}

TEST_F(Routes, TreeThatCannotBePrintedIsNotSavedNorInstalled)
{
    const std::string strFile = savedFile();
    cJSON* pTree = g_jsonConfig;
    // The hooks replace cJSON's allocator for the whole process, the web thread included, and are
    // put back to the defaults right after the request.
    cJSON_Hooks hooks = {failingMalloc, free};
    cJSON_InitHooks(&hooks);
    g_cfg.nLogLevel = 5;
    s_bFailLargeAllocs = true;
    // Parsing succeeds but printing fails, so neither the save nor the install takes place and the
    // reply is 500 with "out of memory".
    CurlReply r = post("/config", config("pw", channels(1)));
    s_bFailLargeAllocs = false;
    cJSON_InitHooks(nullptr);
    EXPECT_EQ(r.nStatus, 500);
    EXPECT_EQ(r.strBody, "cannot write " + m_dir.path() + "/ruxod.json: out of memory");
    EXPECT_FALSE(r.hasHeader("set-cookie"));
    EXPECT_EQ(g_cfg.nLogLevel, 5);
    EXPECT_TRUE(g_callbacks.empty());
    // The tree object, the saved file and the log level are as before.
    EXPECT_EQ(g_jsonConfig, pTree);
    EXPECT_EQ(savedFile(), strFile);
}

/* cJSON's copy of a member name ("enable" and its NUL) fails while this is set. */
static std::atomic<bool> s_bFailNameCopies{false};
static void* failingNameMalloc(size_t cb)
{
    // sizeof("enable") is 7 with its NUL, so every 7-byte allocation fails while the flag is set,
    // not only that name.
    if (s_bFailNameCopies.load() && cb == sizeof("enable"))
        return nullptr;
    return malloc(cb);
}

TEST_F(Routes, EnableThatCannotBeAddedLeavesTheTreeAsItWas)
{
    /* A channel without "enable": the start has to add it. Under the leak checker a boolean left
     * behind by the failed addition is reported. */
    setTree(config("", channels(1,
                                "{\"input\": {\"sources\": [{\"url\": \"/a\"}]}, \"output\": "
                                "{\"targets\": [{\"video\": {\"codec\": \"h264\"}}]}}")));
    cJSON_Hooks hooks = {failingNameMalloc, free};
    cJSON_InitHooks(&hooks);
    s_bFailNameCopies = true;
    // The start is still passed to the channel layer and answers 200, although "enable" could not
    // be added.
    CurlReply r = get("/channel1?start");
    s_bFailNameCopies = false;
    cJSON_InitHooks(nullptr);
    EXPECT_EQ(r.nStatus, 200);
    EXPECT_EQ(g_stub[0].nStarts, 1);
    // The channel has no "enable" item, just as before the request.
    EXPECT_EQ(enableOf(0), -1);
    g_stub[0].state = RUXO_STATE_IDLE;
    EXPECT_EQ(get("/channel1?start").nStatus, 200);
    // With allocations working, the same start adds "enable" as true.
    EXPECT_EQ(enableOf(0), 1);
}

/* ---- embedded files and the configuration download -------------------------------------------- */

TEST_F(Routes, EmbeddedFilesTableMatchesTheWebFolder)
{
    // g_cgiFiles must hold these files in this order: the first three are text files, the rest
    // icons.
    const char* const names[RUXO_CGI_FILE_COUNT] = {
        "index.html", "style.css",   "main.js",   "running.png",  "idle.png", "stopping.png",
        "start.png",  "preview.png", "stop.png",  "settings.png", "help.png", "create.png",
        "remove.png", "edit.png",    "apply.png", "cancel.png",
    };
    for (int i = 0; i < RUXO_CGI_FILE_COUNT; i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_NE(g_cgiFiles[i].szFile, nullptr);
        EXPECT_STREQ(g_cgiFiles[i].szFile, names[i]);
        const std::string strFile = ruxotest::readFile(std::string(RUXO_WEB_DIR "/") + names[i]);
        ASSERT_FALSE(strFile.empty());
        // The embedded size and bytes must equal the file in the web folder.
        ASSERT_EQ(g_cgiFiles[i].nSize, (int)strFile.size());
        EXPECT_EQ(std::string(g_cgiFiles[i].buf, (size_t)g_cgiFiles[i].nSize), strFile);
        // Icon checks apply from index 3 on.
        if (i < 3)
            continue;
        /* Icons: PNG, 8-bit RGBA, 16 x 16 (the stopping ball 20 x 20). */
        ASSERT_GT(strFile.size(), 26u);
        EXPECT_EQ(strFile.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
        // Offset 16 skips the 8-byte PNG signature and the IHDR chunk's length and type. Width and
        // height follow as big-endian 32-bit values, then bit depth and colour type.
        const unsigned char* pHeader = (const unsigned char*)strFile.data() + 16;
        const unsigned int nWidth = (pHeader[0] << 24) | (pHeader[1] << 16) | (pHeader[2] << 8) | pHeader[3];
        const unsigned int nHeight = (pHeader[4] << 24) | (pHeader[5] << 16) | (pHeader[6] << 8) | pHeader[7];
        const unsigned int nSide = std::string(names[i]) == "stopping.png" ? 20 : 16;
        EXPECT_EQ(nWidth, nSide);
        EXPECT_EQ(nHeight, nSide);
        EXPECT_EQ(pHeader[8], 8) << "bit depth";
        EXPECT_EQ(pHeader[9], 6) << "colour type RGBA";
    }
    // The table ends with an all-empty entry at RUXO_CGI_FILE_COUNT.
    EXPECT_EQ(g_cgiFiles[RUXO_CGI_FILE_COUNT].szFile, nullptr);
    EXPECT_EQ(g_cgiFiles[RUXO_CGI_FILE_COUNT].nSize, 0);
    EXPECT_EQ(g_cgiFiles[RUXO_CGI_FILE_COUNT].buf, nullptr);
}

TEST_F(Routes, EmbeddedFilesWithTheirHeaders)
{
    // The rows show that file names ignore case, that "dl=1" anywhere in the query makes the file
    // an attachment while "dl=0" does not, and that a POST gets the file with its body ignored.
    struct Case {
        const char* szMethod;
        const char* szPath;
        const char* szFile;
        const char* szType;
        bool bAttachment;
    } cases[] = {
        {"GET", "/", "index.html", "text/html", false},
        {"GET", "/index.html", "index.html", "text/html", false},
        {"GET", "/Index.HTML", "index.html", "text/html", false},
        {"GET", "/MAIN.JS", "main.js", "text/javascript", false},
        {"GET", "/style.css?dl=1", "style.css", "text/css", true},
        {"GET", "/style.css?x=1&dl=1", "style.css", "text/css", true},
        {"GET", "/style.css?dl=0", "style.css", "text/css", false},
        {"POST", "/main.js", "main.js", "text/javascript", false},
        {"GET", "/stopping.png", "stopping.png", "image/png", false},
        {"GET", "/CANCEL.png?dl=1", "cancel.png", "image/png", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.szMethod) + " " + c.szPath);
        CurlReply r = std::string(c.szMethod) == "POST" ? post(c.szPath, "ignored body") : get(c.szPath);
        ASSERT_EQ(r.nStatus, 200);
        EXPECT_EQ(r.strBody, ruxotest::readFile(std::string(RUXO_WEB_DIR "/") + c.szFile));
        EXPECT_EQ(r.header("content-type"), c.szType);
        EXPECT_EQ(r.count("content-type"), 1);
        // Files may be cached for a day (86400 seconds).
        EXPECT_EQ(r.header("cache-control"), "max-age=86400");
        EXPECT_EQ(r.header("connection"), "Keep-Alive");
        // header() gives "" when a header is absent, so "" asserts that no disposition was sent.
        EXPECT_EQ(r.header("content-disposition"), c.bAttachment ? "attachment" : "");
        // Content type comes before cache control, which comes before the disposition.
        EXPECT_LT(headerAt(r, "content-type"), headerAt(r, "cache-control"));
        if (c.bAttachment) {
            EXPECT_LT(headerAt(r, "cache-control"), headerAt(r, "content-disposition"));
        }
    }
    /* Every icon, by its own name. */
    for (int i = 3; i < RUXO_CGI_FILE_COUNT; i++) {
        SCOPED_TRACE(g_cgiFiles[i].szFile);
        CurlReply r = get(std::string("/") + g_cgiFiles[i].szFile);
        EXPECT_EQ(r.nStatus, 200);
        EXPECT_EQ(r.header("content-type"), "image/png");
        EXPECT_EQ(r.strBody.size(), (size_t)g_cgiFiles[i].nSize);
    }
}

TEST_F(Routes, PathsOutsideTheTableAnswer404)
{
    // Only a table name directly under "/" is served: no folder, prefix, trailing slash, other
    // extension, percent-encoded dots or doubled slash.
    for (const char* szPath : {"/favicon.ico", "/web/index.html", "/index.html/", "/index.htm", "/.html",
                               "/ruxooem.png", "/RUXOOEM.PNG?dl=1", "/config/", "/%2e%2e/main.js", "//index.html"}) {
        SCOPED_TRACE(szPath);
        CurlReply r = get(szPath);
        EXPECT_EQ(r.nStatus, 404);
        EXPECT_EQ(r.strBody, "");
        // A 404 carries no body and none of the file headers.
        EXPECT_FALSE(r.hasHeader("content-type"));
        EXPECT_FALSE(r.hasHeader("cache-control"));
    }
}

TEST_F(Routes, ConfigurationDownload)
{
    // A password with a space, sent in the cookie as "+".
    setTree(config("se cret", channels(2)));
    CurlReply r = get("/config", {"-b", "auth=se+cret"});
    ASSERT_EQ(r.nStatus, 200);
    EXPECT_EQ(r.strBody, printTree());
    // The download contains the password as stored in the tree.
    EXPECT_NE(r.strBody.find("\"se cret\""), std::string::npos) << "the download holds the password";
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_FALSE(r.hasHeader("content-disposition"));

    // "dl=1" anywhere in the query adds the attachment header with the file name ruxod.json, after
    // cache control.
    for (const char* szPath : {"/config?dl=1", "/CONFIG?x=1&dl=1"}) {
        SCOPED_TRACE(szPath);
        CurlReply d = get(szPath, {"-b", "auth=se+cret"});
        EXPECT_EQ(d.nStatus, 200);
        EXPECT_EQ(d.strBody, printTree());
        EXPECT_EQ(d.header("content-disposition"), "attachment; filename=ruxod.json");
        EXPECT_LT(headerAt(d, "cache-control"), headerAt(d, "content-disposition"));
    }
    /* Nothing was saved or changed by reading. */
    EXPECT_EQ(savedFile(), "");
    // A download neither saves nor asks for a restart.
    EXPECT_TRUE(g_callbacks.empty());
}

TEST_F(Routes, ConfigurationDownloadWithoutATree)
{
    {
        // Removes the tree; the download then answers 503 with a plain-text reason and no
        // disposition.
        std::lock_guard<std::recursive_mutex> l(g_configLock);
        cJSON_Delete(g_jsonConfig);
        g_jsonConfig = nullptr;
    }
    CurlReply r = get("/config?dl=1");
    EXPECT_EQ(r.nStatus, 503);
    EXPECT_EQ(r.header("content-type").compare(0, 10, "text/plain"), 0) << r.header("content-type");
    EXPECT_FALSE(r.strBody.empty());
    EXPECT_FALSE(r.hasHeader("content-disposition"));
    /* The page itself is still served. */
    EXPECT_EQ(get("/").nStatus, 200);
}
