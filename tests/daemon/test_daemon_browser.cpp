/* test_daemon_browser.cpp -- what a browser (or a page of another site in it) can make the real
 * daemon do, asked with curl in the daemon's namespace: the names a request may give the server
 * while no password is set (421), the page's own header on the channel actions and device routes
 * (403 for a browser's request without it), 401 on the API without the login cookie, the cookie's
 * attributes over HTTP and HTTPS, access lists with words they do not understand, NUL escapes in a
 * posted configuration, and the certificate and key files a post names.
 *
 * The test process has a host name of its own (its UTS namespace), which it sets; the sandbox's
 * /etc is an overlay, so its /etc/hosts can give that name a fully qualified form. */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "ns_daemon.h"
#include "ruxo_curl.h"
#include "ruxo_json_items.h"

using namespace ruxotest;

namespace {

const int kPort = 8888;
const char* const kConfigFile = "/etc/ruxod/ruxod.json";
const char* const kRequestLog = "/etc/ruxod/ruxod_cgi.log";
const char* const kPageHeader = "X-Requested-With: XMLHttpRequest";
const char* const kRefused = "request from another site refused";

std::string channel(const std::string& strMemo)
{
    return "{\"enable\": false, \"memo\": \"" + strMemo +
           "\", \"input\": {\"sources\": [{\"format\": \"file\", \"url\": \"/media/in.mp4\"}]}, "
           "\"output\": {\"customOptions\": \"fake:run\", \"targets\": [{\"format\": \"file\", \"url\": "
           "\"/tmp/out.mp4\", \"video\": {\"enable\": true, \"codec\": \"h264\"}}]}}";
}

/* A configuration with one channel; strGlobal adds members to "global" (text after a comma). */
std::string config(const std::string& strMemo, const std::string& strGlobal = "")
{
    return "{\"global\": {\"log\": 32, \"httpPort\": " + std::to_string(kPort) + ", \"autoRestart\": 0" + strGlobal +
           "}, \"channels\": [" + channel(strMemo) + "]}";
}

class BrowserDaemon : public ::testing::Test {
protected:
    NsDaemon m_d;
    std::string m_strCookie; /* sent with every request when not empty */

    void SetUp() override
    {
        std::string strErr;
        ASSERT_TRUE(m_d.setUp(Transcoder::Fake, &strErr)) << strErr;
    }
    void TearDown() override { m_d.killAll(); }

    void startDaemon(const std::string& strConfig)
    {
        ASSERT_TRUE(m_d.writeConfig(strConfig));
        const size_t nBefore = countOf(m_d.output(), "RUXOD started successfully!");
        ASSERT_EQ(m_d.start({{"RUXO_FAKE_OUT", m_d.dir() + "/fake.log"}}), 0) << m_d.output();
        ASSERT_TRUE(waitUntil([&] { return countOf(m_d.output(), "RUXOD started successfully!") > nBefore; }, 15000))
            << m_d.output();
        ASSERT_TRUE(waitUntil([] { return canConnect(kPort); }, 20000)) << m_d.output();
    }

    /* Posts the configuration the daemon runs with, so that the file holds the text the daemon
     * writes; returns that text. */
    std::string savedByTheDaemon()
    {
        const std::string strRunning = get("/config").strBody;
        EXPECT_EQ(post("/config", strRunning).nStatus, 200);
        return readFile(kConfigFile);
    }

    void stopDaemon()
    {
        if (m_d.pid() > 0)
            kill(m_d.pid(), SIGTERM);
        int nStatus = -1;
        EXPECT_TRUE(m_d.waitExit(15000, &nStatus));
        EXPECT_EQ(nStatus, 0) << m_d.output();
        EXPECT_EQ(m_d.output().find("Sanitizer"), std::string::npos) << m_d.output();
    }

    static std::string url(const std::string& strPath, const char* szScheme = "http")
    {
        return std::string(szScheme) + "://127.0.0.1:" + std::to_string(kPort) + strPath;
    }
    /* curl with the cookie (when set), then the arguments (the URL among them). */
    CurlReply request(std::vector<std::string> args) const
    {
        if (!m_strCookie.empty())
            args.insert(args.begin(), {"-b", m_strCookie});
        return curlRun(args);
    }
    CurlReply get(const std::string& strPath, std::vector<std::string> extra = {}) const
    {
        extra.push_back(url(strPath));
        return request(extra);
    }
    /* A JSON post of the text; strHow "import" posts it as the import form's file. */
    CurlReply post(const std::string& strPath, const std::string& strBody, std::vector<std::string> extra = {},
                   const char* szScheme = "http") const
    {
        const std::string strFile = m_d.dir() + "/post.json";
        writeFile(strFile, strBody);
        if (strPath.find("import") != std::string::npos)
            extra.insert(extra.end(), {"-F", "file=@" + strFile});
        else
            extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + strFile});
        extra.push_back(url(strPath, szScheme));
        return request(extra);
    }

    std::vector<std::string> states() const { return channelTexts(get("/status").strBody, "state"); }
    bool waitState(const std::string& strState) const
    {
        return waitUntil([&] { return states() == std::vector<std::string>{strState}; }, 15000);
    }
    static size_t logLines() { return countOf(readFile(kRequestLog), "\n"); }
};

}  // namespace

/* ---- the page's own header ------------------------------------------------------------------- */

/* A channel action or device search that carries any mark of a browser and lacks the page's own
 * header is refused with 403, does nothing and still gets its request-log line; with the header,
 * or without any mark (curl, a script), it is served. Posts are judged by the other-site rule
 * only: a browser always sends "Origin" with them. */
TEST_F(BrowserDaemon, ABrowsersRequestWithoutThePageHeaderIsRefused)
{
    startDaemon(config("one"));
    const struct {
        const char* szName;
        std::vector<std::string> headers;
        bool bRefused;
    } cases[] = {
        {"no marks (curl)", {}, false},
        {"Origin", {"Origin: http://127.0.0.1:8888"}, true},
        {"Referer", {"Referer: http://studio-lan:9000/page.html"}, true},
        {"Sec-Fetch-Site", {"Sec-Fetch-Site: same-origin"}, true},
        {"Sec-Fetch-Mode", {"Sec-Fetch-Mode: no-cors"}, true},
        {"a browser's User-Agent", {"User-Agent: Mozilla/5.0 (X11; Linux x86_64)"}, true},
        {"another User-Agent", {"User-Agent: Wget/1.21"}, false},
        {"the page's header with every mark",
         {"Origin: http://127.0.0.1:8888", "Referer: http://127.0.0.1:8888/", "Sec-Fetch-Site: same-origin",
          "Sec-Fetch-Mode: cors", "User-Agent: Mozilla/5.0", kPageHeader},
         false},
        {"the page's header with a Referer", {"Referer: http://studio-lan:8888/", kPageHeader}, false},
        {"another value", {"User-Agent: Mozilla/5.0", "X-Requested-With: fetch"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        std::vector<std::string> headers;
        for (const std::string& strHeader : c.headers)
            headers.insert(headers.end(), {"-H", strHeader});
        const size_t nLines = logLines();

        CurlReply r = get("/channel1?start", headers);
        EXPECT_EQ(r.nStatus, c.bRefused ? 403 : 200) << r.strBody;
        if (c.bRefused) {
            EXPECT_EQ(r.strBody, kRefused);
            EXPECT_GT(logLines(), nLines);
            EXPECT_EQ(states(), std::vector<std::string>{"idle"});
        } else {
            EXPECT_TRUE(waitState("running"));
        }
        r = get("/channel1?stop", headers);
        EXPECT_EQ(r.nStatus, c.bRefused ? 403 : 200) << r.strBody;
        EXPECT_TRUE(waitState("idle"));
        /* A refused preview starts nothing either. */
        r = get("/channel1?preview", headers);
        EXPECT_EQ(r.nStatus, c.bRefused ? 403 : 200) << r.strBody;
        if (!c.bRefused) {
            EXPECT_TRUE(waitState("preview"));
            get("/channel1?stop");
        }
        EXPECT_TRUE(waitState("idle"));
        for (const char* szPath : {"/decklink_config", "/decklink_config?output=1", "/ndi_config?timeout=1"}) {
            r = get(szPath, headers);
            EXPECT_EQ(r.nStatus, c.bRefused ? 403 : 200) << szPath;
            EXPECT_EQ(r.strBody == kRefused, c.bRefused) << szPath;
        }
    }
    /* A post with the marks of a browser but its own origin is no other site's. */
    CurlReply r = post("/config", config("posted"),
                       {"-H", "Origin: http://127.0.0.1:8888", "-H", "Referer: http://127.0.0.1:8888/", "-H",
                        "User-Agent: Mozilla/5.0"});
    EXPECT_EQ(r.nStatus, 200) << r.strBody;
    EXPECT_NE(readFile(kConfigFile).find("posted"), std::string::npos);
    stopDaemon();
}

/* ---- the names a request may give the server --------------------------------------------------- */

/* While no password is set a request must name the server by an address, "localhost" or this
 * machine's name (or its fully qualified form, from /etc/hosts here); any other name, a page of
 * another site pointed at this address, is refused with 421 whatever its path and method: it reads
 * nothing and changes nothing. With a password the name is not looked at. */
TEST_F(BrowserDaemon, OtherNamesAreRefusedWhileNoPasswordIsSet)
{
    ASSERT_EQ(sethostname("studio-box", 10), 0) << strerror(errno);
    ASSERT_TRUE(writeFile("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 studio-box.studio.lan studio-box\n"));
    startDaemon(config("one"));
    const std::string strBefore = savedByTheDaemon();

    const struct {
        const char* szHost;
        bool bOwn;
    } hosts[] = {
        {"127.0.0.1:8888", true},
        {"studio-box:8888", true},
        {"Studio-Box.Studio.Lan:8888", true},
        {"studio-box.studio.lan.", true},
        {"localhost:8888", true},
        {"evil.example:8888", false},
        {"studio-box.evil.example:8888", false},
        {"rebind.127.0.0.1.example:8888", false},
    };
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.szHost);
        const std::vector<std::string> host = {"-H", std::string("Host: ") + h.szHost};
        const size_t nLines = logLines();
        std::vector<CurlReply> replies = {
            get("/config", host),
            get("/status", host),
            get("/", host),
            get("/channel1?start", host),
            post("/config", config("planted", ", \"ipACL\": \"allow all\""), host),
            post("/config?import", config("imported"), host),
            request({"-H", std::string("Host: ") + h.szHost, "--data", "auth=x", url("/login")}),
        };
        for (const CurlReply& r : replies) {
            if (h.bOwn) {
                EXPECT_NE(r.nStatus, 421) << r.strBody;
                continue;
            }
            EXPECT_EQ(r.nStatus, 421);
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.strBody, std::string("the name \"") + h.szHost +
                                     "\" is not this server's: open http://127.0.0.1:8888/, or set a login "
                                     "password to reach it by another name");
        }
        if (h.bOwn) {
            get("/channel1?stop");
            ASSERT_TRUE(waitState("idle"));
            ASSERT_EQ(post("/config", strBefore).nStatus, 200);
        } else {
            EXPECT_EQ(readFile(kConfigFile), strBefore);
            EXPECT_EQ(states(), std::vector<std::string>{"idle"});
            EXPECT_GE(logLines(), nLines + replies.size() - 1); /* none for "/status" */
        }
    }

    /* With a password the cookie, bound to the name the admin used, keeps everyone else out. */
    ASSERT_EQ(post("/config", config("one", ", \"loginPass\": \"pw\"")).nStatus, 200);
    EXPECT_EQ(get("/status", {"-H", "Host: evil.example:8888"}).nStatus, 401);
    m_strCookie = "auth=pw";
    EXPECT_EQ(get("/status", {"-H", "Host: evil.example:8888"}).nStatus, 200);
    stopDaemon();
}

/* ---- the login gate ---------------------------------------------------------------------------- */

/* Without the cookie the API answers 401 with a challenge that no browser turns into a password
 * dialog; the page, its files and every other path keep the login page; the login path is as it
 * was. Nothing is read or changed. */
TEST_F(BrowserDaemon, TheApiAnswers401WithoutTheCookie)
{
    startDaemon(config("one", ", \"loginPass\": \"pw\""));
    m_strCookie = "auth=pw";
    const std::string strBefore = savedByTheDaemon();
    m_strCookie.clear();
    struct Case {
        std::vector<std::string> args;
        int nStatus;
    } cases[] = {
        {{url("/status")}, 401},
        {{url("/Runtime")}, 401},
        {{url("/config")}, 401},
        {{url("/config?dl=1")}, 401},
        {{url("/channel1?start")}, 401},
        {{url("/channel1?stop")}, 401},
        {{url("/channel1?preview")}, 401},
        {{url("/decklink_config")}, 401},
        {{url("/ndi_config?timeout=60")}, 401},
        {{"-H", "Content-Type: application/json", "--data", config("planted"), url("/config")}, 401},
        {{"-F", "file=@" + std::string(kConfigFile), url("/config?import")}, 401},
        {{url("/")}, 200},
        {{url("/index.html")}, 200},
        {{url("/main.js")}, 200},
        {{url("/style.css")}, 200},
        {{url("/nothing")}, 200},
        {{url("/status/")}, 200},
        {{url("/login")}, 301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        CurlReply r = curlRun(c.args);
        EXPECT_EQ(r.nStatus, c.nStatus);
        if (c.nStatus == 401) {
            EXPECT_EQ(r.strBody, "login required");
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("www-authenticate"), "Cookie realm=\"RUXOD\"");
        } else if (c.nStatus == 200) {
            EXPECT_EQ(r.header("content-type"), "text/html");
            EXPECT_NE(r.strBody.find("<h2>RUXOD Login Authentication</h2>"), std::string::npos);
            EXPECT_FALSE(r.hasHeader("www-authenticate"));
        } else {
            EXPECT_EQ(r.header("location"), "/");
        }
    }
    m_strCookie = "auth=pw";
    EXPECT_EQ(readFile(kConfigFile), strBefore);
    EXPECT_EQ(states(), std::vector<std::string>{"idle"});
    /* With the cookie the same paths answer as always. */
    EXPECT_EQ(get("/status").nStatus, 200);
    EXPECT_EQ(get("/config").strBody, strBefore);
    stopDaemon();
}

/* The login cookie, from the login path, a post, an import and (over HTTPS) the runtime reply, is
 * HttpOnly and SameSite=Strict, and Secure once the server runs HTTPS, so that a browser never
 * sends it over plain HTTP. */
TEST_F(BrowserDaemon, TheCookieIsSecureOverHttps)
{
    ASSERT_EQ(mkdir("/etc/ruxod", 0755), 0);
    const std::string strCert = "/etc/ruxod/cert.pem", strKey = "/etc/ruxod/key.pem";
    ASSERT_EQ(runCaptured({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-subj", "/CN=ruxotest", "-days", "2", "-keyout", strKey, "-out", strCert})
                  .nExit,
              0);
    const std::string strTls = ", \"loginPass\": \"pw\", \"sslEnable\": true, \"sslCert\": \"" + strCert +
                               "\", \"sslKey\": \"" + strKey + "\"";
    for (bool bTls : {false, true}) {
        SCOPED_TRACE(bTls ? "HTTPS" : "HTTP");
        const std::string strConfig = config("one", bTls ? strTls : std::string(", \"loginPass\": \"pw\""));
        startDaemon(strConfig);
        const char* szScheme = bTls ? "https" : "http";
        const std::string strWant = std::string("auth=pw; SameSite=Strict; HttpOnly") + (bTls ? "; Secure" : "");
        m_strCookie.clear();
        EXPECT_EQ(curlRun({"-k", "--data", "auth=pw", url("/login", szScheme)}).header("set-cookie"), strWant);
        m_strCookie = "auth=pw";
        EXPECT_EQ(post("/config", strConfig, {"-k"}, szScheme).header("set-cookie"), strWant);
        EXPECT_EQ(post("/config?import", strConfig, {"-k"}, szScheme).header("set-cookie"), strWant);
        /* A page that came over from plain HTTP gets its cookie again, kept to TLS, with the
         * runtime reply it asks for first; over plain HTTP nothing is set there. */
        CurlReply r = curlRun({"-k", "-b", "auth=pw", url("/runtime", szScheme)});
        EXPECT_EQ(r.nStatus, 200);
        if (bTls)
            EXPECT_EQ(r.header("set-cookie"), strWant);
        else
            EXPECT_FALSE(r.hasHeader("set-cookie"));
        stopDaemon();
    }
}

/* ---- access lists ------------------------------------------------------------------------------ */

/* A posted or imported list with a word it does not understand is refused naming the word, and
 * nothing changes; the words a list means are taken. A list that the file holds at start-up is read
 * as always, and the words it does not understand are named on standard output. */
TEST_F(BrowserDaemon, AccessListsWithWordsTheyDoNotUnderstandAreRefused)
{
    startDaemon(config("one", ", \"ipACL\": \"allow all permit 10.0.0.1 deny 10.0.0.9/abc\""));
    EXPECT_NE(m_d.output().find("Web management: the access list (\"ipACL\") \"permit 10.0.0.1\" is ignored: the "
                                "word \"permit\" is not understood\n"),
              std::string::npos)
        << m_d.output();
    EXPECT_NE(m_d.output().find("Web management: the access list (\"ipACL\") \"deny 10.0.0.9/abc\" is read as "
                                "\"deny 10.0.0.9/0\": the word \"10.0.0.9/abc\" is not understood\n"),
              std::string::npos)
        << m_d.output();
    /* Read as before: "deny 10.0.0.9/abc" covers every address, this host's too. */
    EXPECT_EQ(get("/status").nStatus, 0);
    stopDaemon();
    startDaemon(config("one", ", \"ipACL\": \"allow all\""));
    const std::string strBefore = savedByTheDaemon();

    const struct {
        const char* szAcl;
        const char* szWord; /* null: accepted */
    } cases[] = {
        {"+127.0.0.1", "+127.0.0.1"},
        {"permit 127.0.0.1", "permit"},
        {"allow all deny", "deny"},
        {"deny all allow\\t127.0.0.1", "allow%09127.0.0.1"},
        {"allow 127.0.0.1/33", "127.0.0.1/33"},
        {"allow 127.0.0.1/abc", "127.0.0.1/abc"},
        {"allow 127.0.0.1/8x", "127.0.0.1/8x"},
        {"allow 127.1", "127.1"},
        {"allow localhost", "localhost"},
        {"allow all/x", "all/x"},
        {"ALLOW ALL", nullptr},
        {"deny all allow 127.0.0.0/8", nullptr},
        {"deny 10.0.0.0/8\\r\\nallow all/0\\ndeny 192.168.1.7", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        for (const char* szPath : {"/config", "/config?import"}) {
            SCOPED_TRACE(std::string(c.szAcl) + " " + szPath);
            CurlReply r = post(szPath, config("new", std::string(", \"ipACL\": \"") + c.szAcl + "\""));
            if (c.szWord != nullptr) {
                EXPECT_EQ(r.nStatus, 400);
                EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
                EXPECT_EQ(r.strBody, std::string("the access list has a word it does not understand: ") + c.szWord);
                EXPECT_EQ(readFile(kConfigFile), strBefore);
            } else {
                EXPECT_EQ(r.nStatus, std::string(szPath) == "/config" ? 200 : 301) << r.strBody;
                ASSERT_EQ(post("/config", strBefore).nStatus, 200);
            }
        }
    }
    /* The check of the sender's own address stays. */
    CurlReply r = post("/config", config("new", ", \"ipACL\": \"allow all deny 127.0.0.1\""));
    EXPECT_EQ(r.nStatus, 400);
    EXPECT_EQ(r.strBody, "the access list would refuse your address 127.0.0.1");
    stopDaemon();
}

/* ---- NUL escapes ------------------------------------------------------------------------------- */

/* A posted or imported configuration with a "\u0000" escape is refused naming the item, so that
 * "loginPass": "\u0000" no longer saves an empty password; the start-up load takes such a file
 * as before. */
TEST_F(BrowserDaemon, NulEscapesInAPostAreRefusedNamingTheItem)
{
    startDaemon(config("one", ", \"loginPass\": \"pw\""));
    m_strCookie = "auth=pw";
    const std::string strBefore = savedByTheDaemon();
    const struct {
        std::string strConfig;
        const char* szReason;
    } cases[] = {
        {config("one", ", \"loginPass\": \"\\u0000\""), "\"loginPass\" holds a NUL character"},
        {config("one", ", \"loginPass\": \"pw\\u0000x\""), "\"loginPass\" holds a NUL character"},
        {config("a\\u0000b", ", \"loginPass\": \"pw\""), "\"memo\" holds a NUL character"},
        {config("one", ", \"loginPass\": \"pw\", \"ss\\u0000lEnable\": true"),
         "the key \"ss\\u0000lEnable\" holds a NUL character"},
    };
    for (const auto& c : cases) {
        for (const char* szPath : {"/config", "/config?import"}) {
            SCOPED_TRACE(c.strConfig + " " + szPath);
            CurlReply r = post(szPath, c.strConfig);
            EXPECT_EQ(r.nStatus, 400);
            EXPECT_EQ(r.strBody, c.szReason);
            EXPECT_FALSE(r.hasHeader("set-cookie"));
            EXPECT_EQ(readFile(kConfigFile), strBefore);
        }
    }
    /* The password still holds. */
    m_strCookie.clear();
    EXPECT_EQ(get("/status").nStatus, 401);
    /* An escaped backslash before "u0000" is no NUL. */
    m_strCookie = "auth=pw";
    EXPECT_EQ(post("/config", config("one", ", \"loginPass\": \"pw\", \"ipACL\": \"\"") + "\n").nStatus, 200);
    EXPECT_EQ(post("/config", config("back\\\\u0000slash", ", \"loginPass\": \"pw\"")).nStatus, 200);
    stopDaemon();

    /* Read from the file at start-up the string ends at the NUL, as it always did. */
    startDaemon(config("one", ", \"loginPass\": \"\\u0000\""));
    m_strCookie.clear();
    EXPECT_EQ(get("/status").nStatus, 200);
    stopDaemon();
}

/* ---- the TLS files of a post ------------------------------------------------------------------ */

/* A post that asks for HTTPS with a file that is no regular file is refused before that file is
 * opened; a certificate or key that does not parse, or a key of another certificate, is named. */
TEST_F(BrowserDaemon, TheTlsFilesOfAPostAreLookedAtAndTheOneAtFaultIsNamed)
{
    ASSERT_EQ(mkdir("/etc/ruxod", 0755), 0);
    const std::string strCert = "/etc/ruxod/cert.pem", strKey = "/etc/ruxod/key.pem";
    const std::string strOtherCert = "/etc/ruxod/other-cert.pem", strOtherKey = "/etc/ruxod/other-key.pem";
    for (const auto& files : {std::make_pair(strCert, strKey), std::make_pair(strOtherCert, strOtherKey)}) {
        ASSERT_EQ(
            runCaptured({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-subj", "/CN=ruxotest", "-days", "2", "-keyout", files.second, "-out", files.first})
                .nExit,
            0);
    }
    const std::string strBadKey = "/etc/ruxod/bad-key.pem";
    ASSERT_TRUE(writeFile(strBadKey, "-----BEGIN PRIVATE KEY-----\nbad\n-----END PRIVATE KEY-----\n"));
    startDaemon(config("one"));
    const std::string strBefore = savedByTheDaemon();
    const struct {
        std::string strCert, strKey, strReason; /* strReason: the start of the reply */
    } cases[] = {
        {"/dev/zero", strKey, "cannot use the certificate /dev/zero: /dev/zero is not a regular file"},
        {strCert, "/dev/tty", "cannot use the key /dev/tty: /dev/tty is not a regular file"},
        {strCert, "/etc/ruxod", "cannot use the key /etc/ruxod: /etc/ruxod is not a regular file"},
        {strCert, strBadKey, "cannot use the key " + strBadKey + ": "},
        {strCert, strOtherKey, "the key " + strOtherKey + " does not belong to the certificate " + strCert},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strCert + " " + c.strKey);
        CurlReply r = post("/config", config("one", ", \"sslEnable\": true, \"sslCert\": \"" + c.strCert +
                                                        "\", \"sslKey\": \"" + c.strKey + "\""));
        EXPECT_EQ(r.nStatus, 400);
        EXPECT_EQ(r.strBody.compare(0, c.strReason.size(), c.strReason), 0) << r.strBody;
        EXPECT_EQ(readFile(kConfigFile), strBefore);
    }
    /* The matching pair is taken, and the server comes back with HTTPS. */
    CurlReply r = post("/config", config("one", ", \"sslEnable\": true, \"sslCert\": \"" + strOtherCert +
                                                    "\", \"sslKey\": \"" + strOtherKey + "\""));
    EXPECT_EQ(r.nStatus, 200) << r.strBody;
    EXPECT_TRUE(waitUntil([&] { return curlRun({"-k", url("/runtime", "https")}).nStatus == 200; }, 15000));
    stopDaemon();
}
