/* test_config_model.cpp -- the configuration tree in memory: the lookups and reading rules, the
 * defaults that a replacement adds, channel validation and the caps, and the derived paths. */
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <string.h>

#include <string>

#include "config_test_util.h"
#include "ruxo_config.h"
#include "ruxo_text_core.h"

namespace {

/* A channel with a valid first source and target, to be varied by the tests. */
std::string channel(const std::string& strSources, const std::string& strTargets, const std::string& strMemo = "")
{
    // Builds one enabled channel object by splicing the given texts raw into the "sources" and
    // "targets" arrays, so callers pass comma-joined JSON objects and an empty text gives an empty
    // array. The memo is inserted unescaped, so tests pass only plain words or digits.
    return "{\"enable\":true,\"memo\":\"" + strMemo + "\",\"input\":{\"sources\":[" + strSources +
           "]},\"output\":{\"targets\":[" + strTargets + "]}}";
}
// A file source with a non-empty url, which the validation table treats as valid input on its own.
const std::string kSource = "{\"format\":\"file\",\"url\":\"/media/a.ts\"}";
// A udp target that sets both a video and an audio codec, which the validation table accepts.
const std::string kTarget =
    "{\"format\":\"udp\",\"url\":\"udp://127.0.0.1:5000\","
    "\"video\":{\"codec\":\"h264\"},\"audio\":{\"codec\":\"aac\"}}";

// Wraps a comma-joined list of channel texts into a whole document. The default empty "global"
// object makes a replace add every default member.
std::string config(const std::string& strChannels, const std::string& strGlobal = "{}")
{
    return "{\"global\":" + strGlobal + ",\"channels\":[" + strChannels + "]}";
}

// Reads from the installed tree g_jsonConfig, so it shows whatever the last successful
// ruxoSetConfig or import left there.
cJSON* channels()
{
    return jsonGetItem(g_jsonConfig, "channels");
}

std::string memoAt(int i)
{
    // Used to check which channels survived a replace and in what order they stand.
    return getJsonString(jsonGetArrayItem(channels(), i), "memo");
}

/* The keys of an object in document order, joined by blanks. */
std::string keysOf(const cJSON* obj)
{
    std::string s;
    // Walks the sibling list from the first child, and a null object gives an empty result. Each
    // key is followed by a blank, so every expected string ends with a space.
    for (const cJSON* it = obj ? obj->child : nullptr; it; it = it->next)
        s += std::string(it->string) + " ";
    return s;
}

}  // namespace

TEST(ConfigLookup, AsciiCaseOnlyFirstMatchRealContainers)
{
    // Folding applies to ASCII letters only: "HttpPort" equals "httpport", but a trailing blank
    // makes two keys differ.
    EXPECT_EQ(0, ruxoStrCaseCmp("HttpPort", "httpport"));
    EXPECT_NE(0, ruxoStrCaseCmp("httpPort", "httpPort "));
    EXPECT_NE(0, ruxoStrCaseCmp("\xC4\xB0", "i"));  // a Turkish capital I is no ASCII letter
    // Two null texts compare equal, but a null text never equals the empty text.
    EXPECT_EQ(0, ruxoStrCaseCmp(nullptr, nullptr));
    EXPECT_NE(0, ruxoStrCaseCmp(nullptr, ""));

    // Both "Log" and "log" are kept as separate members by the parser, so lookup order decides
    // which one a reader sees.
    cJSON* doc = cJSON_Parse("{\"Log\":1,\"log\":2,\"arr\":[10,20],\"obj\":{\"k\":3}}");
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(1, getJsonInt(doc, "LOG"));  // the first of two members that differ in case
    EXPECT_TRUE(jsonHasItem(doc, "ARR"));
    // A key must match whole; a prefix such as "ar" does not find "arr".
    EXPECT_FALSE(jsonHasItem(doc, "ar"));
    cJSON* arr = jsonGetItem(doc, "arr");
    EXPECT_EQ(2, jsonGetArraySize(arr));
    cJSON* second = jsonGetArrayItem(arr, 1);
    EXPECT_TRUE(cJSON_IsNumber(second) && second->valueint == 20);
    EXPECT_EQ(nullptr, jsonGetArrayItem(arr, 2));
    EXPECT_EQ(nullptr, jsonGetArrayItem(arr, -1));
    // An object is no array, and an array has no members.
    EXPECT_EQ(0, jsonGetArraySize(jsonGetItem(doc, "obj")));
    EXPECT_EQ(nullptr, jsonGetArrayItem(jsonGetItem(doc, "obj"), 0));
    EXPECT_EQ(nullptr, jsonGetItem(arr, "k"));
    EXPECT_EQ(nullptr, jsonGetItem(nullptr, "log"));
    // Lookups chain through null: the missing item is null, and reading a member of null yields 0.
    EXPECT_EQ(0, getJsonInt(jsonGetItem(doc, "missing"), "log"));  // through a missing parent
    cJSON_Delete(doc);
}

TEST(ConfigReadingRules, Table)
{
    // Each row gives, for one value of member "v", the expected result of all four readers.
    struct Case {
        const char* szValue;  // the JSON value of member "v", or null for no member
        int nInt;
        BOOL bFlag;
        const char* szText;
        double dNumber;  // NAN for not-a-number
    };
    // Worked rows: "7.9" truncates toward zero to 7 and "-7.9" to -7. 1e12 clamps to 2147483647
    // and -1e12 to -2147483648. A string is read from leading blanks and a sign up to the first
    // non-digit, so "  -17abc" gives -17. The boolean reader is TRUE only for JSON true, and the
    // number reader is NAN for anything that is not a JSON number.
    const Case kCases[] = {
        {nullptr, 0, FALSE, "", 0},
        {"7", 7, FALSE, "", 7},
        {"7.9", 7, FALSE, "", 7.9},
        {"-7.9", -7, FALSE, "", -7.9},
        {"0.5", 0, FALSE, "", 0.5},
        {"1e12", 2147483647, FALSE, "", 1e12},
        {"-1e12", -2147483647 - 1, FALSE, "", -1e12},
        {"1", 1, FALSE, "", 1},
        {"\"42\"", 42, FALSE, "42", NAN},
        {"\"  -17abc\"", -17, FALSE, "  -17abc", NAN},
        {"\"+8\"", 8, FALSE, "+8", NAN},
        {"\"3.9\"", 3, FALSE, "3.9", NAN},
        {"\"abc\"", 0, FALSE, "abc", NAN},
        {"\"\"", 0, FALSE, "", NAN},
        {"\"true\"", 0, FALSE, "true", NAN},
        {"\"99999999999\"", 2147483647, FALSE, "99999999999", NAN},
        {"true", 1, TRUE, "", NAN},
        {"false", 0, FALSE, "", NAN},
        {"null", 0, FALSE, "", NAN},
        {"[1]", 0, FALSE, "", NAN},
        {"{\"v\":1}", 0, FALSE, "", NAN},
    };
    for (const Case& c : kCases) {
        // The key is written "V" and read as "v", so every row also tests case-blind lookup. A
        // null value gives a document without the member.
        std::string strDoc = c.szValue ? std::string("{\"V\":") + c.szValue + "}" : "{}";
        cJSON* doc = cJSON_Parse(strDoc.c_str());
        ASSERT_NE(nullptr, doc) << strDoc;
        EXPECT_EQ(c.nInt, getJsonInt(doc, "v")) << strDoc;
        EXPECT_EQ(c.bFlag, getJsonBool(doc, "v")) << strDoc;
        EXPECT_EQ(c.szText, getJsonString(doc, "v")) << strDoc;
        double d = getJsonNumber(doc, "v");
        // NaN never compares equal to itself, so the rows that expect NaN are checked with isnan
        // instead.
        if (isnan(c.dNumber)) {
            EXPECT_TRUE(isnan(d)) << strDoc;
        } else {
            EXPECT_DOUBLE_EQ(c.dNumber, d) << strDoc;
        }
        cJSON_Delete(doc);
    }
}

TEST(ConfigReadingRules, Texts)
{
    cJSON* doc = cJSON_Parse("{\"opts\":[\"-a\",1,\"\",null,\"-b c\"],\"str\":\"x\"}");
    // Items that are not strings (1, null) come back as empty texts in place, so positions are
    // kept and the result has five entries. A member that is not an array, or no member at all,
    // gives an empty vector.
    std::vector<std::string> texts = getJsonTexts(doc, "OPTS");
    EXPECT_EQ((std::vector<std::string>{"-a", "", "", "", "-b c"}), texts);
    EXPECT_TRUE(getJsonTexts(doc, "str").empty());
    EXPECT_TRUE(getJsonTexts(doc, "none").empty());
    cJSON_Delete(doc);
}

TEST(ConfigReplace, UnparseableTextChangesNothing)
{
    // A known tree with memo "keep" is installed first, so any change made by a refused text would
    // show.
    ASSERT_NE(nullptr, ruxoSetConfig(config(channel(kSource, kTarget, "keep")).c_str()));
    cJSON* before = g_jsonConfig;
    EXPECT_EQ(nullptr, ruxoSetConfig("{\"global\":"));
    EXPECT_EQ(nullptr, ruxoSetConfig("not json"));
    EXPECT_EQ(nullptr, ruxoSetConfig(""));
    EXPECT_EQ(nullptr, ruxoSetConfig(nullptr));
    // The same pointer proves a refused text leaves the installed tree itself in place.
    EXPECT_EQ(before, g_jsonConfig);
    EXPECT_EQ("keep", memoAt(0));
}

TEST(ConfigReplace, DefaultsAddedInOrderAtTheEnd)
{
    // Defaults are appended after the existing keys in a fixed order: log 0, httpPort 8888,
    // autoRestart 1, cpuPerChannel 0.
    ASSERT_NE(nullptr, ruxoSetConfig("{\"global\":{\"sslEnable\":true}}"));
    cJSON* g = jsonGetItem(g_jsonConfig, "global");
    EXPECT_EQ("sslEnable log httpPort autoRestart cpuPerChannel ", keysOf(g));
    EXPECT_EQ(0, getJsonInt(g, "log"));
    EXPECT_EQ(8888, getJsonInt(g, "httpPort"));
    EXPECT_EQ(1, getJsonInt(g, "autoRestart"));
    EXPECT_EQ(0, getJsonInt(g, "cpuPerChannel"));

    // A key present in another case is present: no second member.
    ASSERT_NE(nullptr, ruxoSetConfig("{\"global\":{\"LOG\":7,\"AUTORESTART\":\"5\"}}"));
    g = jsonGetItem(g_jsonConfig, "global");
    // Because "LOG" and "AUTORESTART" count as present, only httpPort and cpuPerChannel are
    // appended. The string "5" stays a string and reads as 5.
    EXPECT_EQ("LOG AUTORESTART httpPort cpuPerChannel ", keysOf(g));
    EXPECT_EQ(7, getJsonInt(g, "log"));
    EXPECT_EQ(5, getJsonInt(g, "autoRestart"));

    // No "global", or one that is not an object: nothing added.
    ASSERT_NE(nullptr, ruxoSetConfig("{\"channels\":[]}"));
    // No "global" member is created when the document has none.
    EXPECT_FALSE(jsonHasItem(g_jsonConfig, "global"));
    ASSERT_NE(nullptr, ruxoSetConfig("{\"global\":[1]}"));
    // An array "global" stays as it was, still holding one element.
    EXPECT_EQ(1, jsonGetArraySize(jsonGetItem(g_jsonConfig, "global")));
}

/* A configuration is one JSON object and nothing after it; "loginPass" is a string or an integer. */
TEST(ConfigReplace, OnlyOneWholeObjectIsAConfiguration)
{
    const std::string strChannel = channel(kSource, kTarget, "keep");
    // Each refused text is paired with the exact reason ruxoBuildConfig must report. The NUL rows
    // are built with explicit lengths (31, 14) so the bytes after the NUL stay in the string.
    // loginPass is refused when it is null, a boolean, fractional, 1e300, an array or an object,
    // even under the key "LOGINPASS".
    struct Case {
        std::string strText;
        const char* szReason;
    } refused[] = {
        // A hand edit with one "}" too many closes the document after "global".
        {"{\"global\":{\"log\":1}}, \"channels\":[" + strChannel + "]}", "text after the JSON value"},
        {"{\"global\":{}} }", "text after the JSON value"},
        {"{\"global\":{}}\n{\"global\":{}}", "text after the JSON value"},
        {std::string("{\"global\":{}}\0, \"channels\": []}", 31), "a NUL byte in the text"},
        {std::string("{\"memo\":\"a\0b\"}", 14), "a NUL byte in the text"},
        {"", "not valid JSON"},
        {"[]", "the document is not a JSON object"},
        {"null", "the document is not a JSON object"},
        {"\"text\"", "the document is not a JSON object"},
        {"12", "the document is not a JSON object"},
        {"{\"global\":{\"loginPass\":null}}", "\"loginPass\" is neither a string nor an integer number"},
        {"{\"global\":{\"loginPass\":true}}", "\"loginPass\" is neither a string nor an integer number"},
        {"{\"global\":{\"LOGINPASS\":false}}", "\"loginPass\" is neither a string nor an integer number"},
        {"{\"global\":{\"loginPass\":1.5}}", "\"loginPass\" is neither a string nor an integer number"},
        {"{\"global\":{\"loginPass\":1e300}}", "\"loginPass\" is neither a string nor an integer number"},
        {"{\"global\":{\"loginPass\":[\"pw\"]}}", "\"loginPass\" is neither a string nor an integer number"},
        {"{\"global\":{\"loginPass\":{}}}", "\"loginPass\" is neither a string nor an integer number"},
    };
    ASSERT_NE(nullptr, ruxoSetConfig(config(strChannel).c_str()));
    cJSON* before = g_jsonConfig;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.strText);
        std::string strReason;
        // ruxoBuildConfig takes an explicit length, so it sees bytes past an embedded NUL. It only
        // builds a tree and writes the reason; it installs nothing.
        EXPECT_EQ(nullptr, ruxoBuildConfig(c.strText.c_str(), c.strText.size(), &strReason));
        EXPECT_EQ(c.szReason, strReason);
        // ruxoSetConfig reads a C string and would see only the text before the NUL, which in the
        // first NUL row is itself a valid object, so those rows are skipped here.
        if (c.strText.find('\0') == std::string::npos) {  // a C string ends at the NUL byte
            EXPECT_EQ(nullptr, ruxoSetConfig(c.strText.c_str()));
        }
        EXPECT_EQ(before, g_jsonConfig);
        EXPECT_EQ("keep", memoAt(0));
    }

    // Accepted texts include trailing whitespace and a leading byte order mark. An integer
    // loginPass becomes its decimal text: 1e3 reads as "1000" and 9007199254740991 keeps every
    // digit. No loginPass reads as "".
    struct Accepted {
        const char* szText;
        const char* szPass;
    } accepted[] = {
        {"{\"global\":{\"loginPass\":123456}} \t\r\n", "123456"},
        {"{\"global\":{\"loginPass\":-42}}", "-42"},
        {"{\"global\":{\"loginPass\":1e3}}", "1000"},
        {"{\"global\":{\"loginPass\":9007199254740991}}", "9007199254740991"},
        {"{\"global\":{\"loginPass\":\"pw\"}}", "pw"},
        {"\xEF\xBB\xBF{\"global\":{}}", ""},
    };
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.szText);
        // The marker shows that a successful build leaves the reason unwritten.
        std::string strReason = "untouched";
        cJSON* json = ruxoBuildConfig(a.szText, strlen(a.szText), &strReason);
        ASSERT_NE(nullptr, json);
        EXPECT_EQ("untouched", strReason);
        EXPECT_EQ(a.szPass, ruxoGetLoginPass(jsonGetItem(json, "global")));
        EXPECT_EQ(before, g_jsonConfig);  // built, not installed
        cJSON_Delete(json);
    }
    // A null "global" reads as no password.
    EXPECT_EQ("", ruxoGetLoginPass(nullptr));
}

/* An integer password of 16 digits is kept as its text: saved as a number, it would come back as
 * another password (the library writes 15 significant digits); a shorter one stays a number. */
TEST(ConfigReplace, IntegerPasswordSurvivesASaveAndALoad)
{
    TempDir dir{"config"};
    const std::string strFile = dir.file("ruxod.json");
    // The limit of 16 counts the sign as well: "-9007199254740991" has 17 characters and becomes
    // text, while the 15-digit "999999999999999" stays a number.
    for (const char* szPass :
         {"9007199254740991", "-9007199254740991", "1234567890123456", "1000000000000000", "999999999999999", "42"}) {
        SCOPED_TRACE(szPass);
        ASSERT_NE(nullptr, ruxoSetConfig(("{\"global\":{\"LoginPass\":" + std::string(szPass) + "}}").c_str()));
        // The lowercase lookup finds the member written "LoginPass".
        cJSON* jsonPass = jsonGetItem(jsonGetItem(g_jsonConfig, "global"), "loginPass");
        EXPECT_EQ(strlen(szPass) >= 16, cJSON_IsString(jsonPass) != 0);
        // The converted member keeps its original spelling of the key.
        EXPECT_STREQ("LoginPass", jsonPass->string);
        // The password must read the same after the tree is written to the file and loaded back.
        ASSERT_EQ(0, ruxoExportConfig(strFile.c_str()));
        ASSERT_EQ(0, ruxoImportConfigJSON(strFile.c_str()));
        EXPECT_EQ(szPass, ruxoGetLoginPass(jsonGetItem(g_jsonConfig, "global")));
    }
}

TEST(ConfigReplace, HttpPortZero)
{
    struct Case {
        const char* szPort;
        const char* szAfter;
    };
    // A number whose integer value is 0 (0, 0.5, -0.9) becomes 8888. The numbers -3 and 8080 are
    // kept, and a string "0", false, null and [] are left as they are because they are not
    // numbers.
    const Case kCases[] = {{"0", "8888"},      {"0.5", "8888"},    {"-0.9", "8888"}, {"-3", "-3"}, {"8080", "8080"},
                           {"\"0\"", "\"0\""}, {"false", "false"}, {"null", "null"}, {"[]", "[]"}};
    for (const Case& c : kCases) {
        std::string strConfig = std::string("{\"global\":{\"HTTPPORT\":") + c.szPort + "}}";
        ASSERT_NE(nullptr, ruxoSetConfig(strConfig.c_str())) << strConfig;
        cJSON* item = jsonGetItem(jsonGetItem(g_jsonConfig, "global"), "httpPort");
        char* sz = cJSON_PrintUnformatted(item);
        EXPECT_STREQ(c.szAfter, sz) << strConfig;
        cJSON_free(sz);
        // The key order shows the value is replaced in place under "HTTPPORT", so no second
        // httpPort member is appended.
        EXPECT_EQ("HTTPPORT log autoRestart cpuPerChannel ", keysOf(jsonGetItem(g_jsonConfig, "global")));
    }
}

TEST(ConfigReplace, ChannelValidation)
{
    struct Case {
        std::string strChannel;
        bool bValid;
    };
    // rtp_native is matched case-blind and is valid with h264 video and no url. With flv video,
    // kRtpFlv is refused even though it has a url.
    const std::string kRtpH264 = "{\"format\":\"RTP_NATIVE\",\"video\":{\"codec\":\"h264\"}}";
    const std::string kRtpFlv = "{\"format\":\"rtp_native\",\"video\":{\"codec\":\"flv\"},\"url\":\"x\"}";
    // Worked rows: an empty url makes the channel invalid even when a valid source follows it. No
    // sources, no targets, or no input or output are all refused. h261 video alone is refused but
    // accepted with aac audio, while copy and h263 pass alone. Video and audio codec names
    // swapped, a numeric codec, or a bare number are refused.
    const Case kCases[] = {
        {channel(kSource, kTarget), true},
        {channel("{\"format\":\"file\",\"url\":\"\"}," + kSource, kTarget), false},
        {channel("{\"url\":\"udp://1.2.3.4:5\"}", kTarget), true},  // no format: a plain url
        {channel("", kTarget), false},
        {channel(kSource, ""), false},
        {"{\"input\":{\"sources\":[" + kSource + "]}}", false},
        {"{\"output\":{\"targets\":[" + kTarget + "]}}", false},
        {channel(kRtpH264, kTarget), true},
        {channel(kRtpFlv, kTarget), false},
        {channel("{\"format\":\"rtp_native\",\"video\":{\"codec\":\"mp2v\"}}", kTarget), true},
        {channel("{\"format\":\"rtp\",\"video\":{\"codec\":\"h264\"}}", kTarget), false},  // rtp is TS: url needed
        {channel(kSource, "{\"video\":{\"codec\":\"h261\"}}"), false},
        {channel(kSource, "{\"video\":{\"codec\":\"h261\"},\"audio\":{\"codec\":\"aac\"}}"), true},
        {channel(kSource, "{\"video\":{\"codec\":\"copy\"}}"), true},
        {channel(kSource, "{\"video\":{\"codec\":\"h263\"}}"), true},
        {channel(kSource, "{\"audio\":{\"codec\":\"copy\"}}"), true},
        {channel(kSource, "{\"audio\":{\"codec\":\"h264\"}}"), false},
        {channel(kSource, "{\"video\":{\"codec\":\"aac\"}}"), false},
        {channel(kSource, "{\"Video\":{\"CODEC\":\"H264\"}}"), true},
        {channel("{\"FORMAT\":\"File\",\"URL\":\"/a\"}", kTarget), true},
        {channel(kSource, "{\"video\":{\"codec\":135}}"), false},  // not a text
        {"5", false},
    };
    for (const Case& c : kCases) {
        cJSON* ch = cJSON_Parse(c.strChannel.c_str());
        ASSERT_NE(nullptr, ch) << c.strChannel;
        // isChannelValid returns a BOOL, so the bool expectation is mapped to TRUE or FALSE.
        EXPECT_EQ(c.bValid ? TRUE : FALSE, isChannelValid(ch)) << c.strChannel;
        cJSON_Delete(ch);
    }
}

TEST(ConfigReplace, InvalidChannelsGoOthersKeepOrderAndSurplusIsTrimmed)
{
    // Channel "b" gets 7 sources and 6 targets, above the cap of five checked below.
    std::string strSources, strTargets;
    for (int i = 0; i < 7; i++)
        strSources += (i ? "," : "") + kSource;
    for (int i = 0; i < 6; i++)
        strTargets += (i ? "," : "") + kTarget;
    // strBad has no sources. Four copies are interleaved among a, b and c; they must be removed
    // while a, b and c keep their order.
    std::string strBad = channel("", kTarget, "bad");
    std::string strChannels = channel(kSource, kTarget, "a") + "," + strBad + "," + strBad + "," + strBad + "," +
                              channel(strSources, strTargets, "b") + "," + strBad + "," +
                              channel(kSource, kTarget, "c");
    ASSERT_NE(nullptr, ruxoSetConfig(config(strChannels).c_str()));
    ASSERT_EQ(3, jsonGetArraySize(channels()));
    EXPECT_EQ("a", memoAt(0));
    EXPECT_EQ("b", memoAt(1));
    EXPECT_EQ("c", memoAt(2));
    cJSON* b = jsonGetArrayItem(channels(), 1);
    EXPECT_EQ(5, jsonGetArraySize(jsonGetItem(jsonGetItem(b, "input"), "sources")));
    EXPECT_EQ(5, jsonGetArraySize(jsonGetItem(jsonGetItem(b, "output"), "targets")));
}

TEST(ConfigReplace, SeventyChannelsKeepTheFirst16AndTheLast48)
{
    std::string strChannels;
    // Builds 70 valid channels whose memos are "0" through "69".
    for (int i = 0; i < 70; i++)
        strChannels += (i ? "," : "") + channel(kSource, kTarget, std::to_string(i));
    ASSERT_NE(nullptr, ruxoSetConfig(config(strChannels).c_str()));
    // With the cap of 64, the first 16 stay and the 6 surplus are dropped right after them. Index
    // 16 therefore holds memo "22", and index 63 holds "69".
    ASSERT_EQ(64, jsonGetArraySize(channels()));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(std::to_string(i), memoAt(i));
    for (int i = 16; i < 64; i++)
        EXPECT_EQ(std::to_string(i + 6), memoAt(i));
}

TEST(ConfigReplace, LargeArraysAreTrimmedInOnePass)
{
    // A text near the web server's body limit: 300,000 invalid channels, then 70 valid ones, one of
    // them with 100,000 sources. Walking such arrays from their start for every item would hold
    // the configuration lock for minutes.
    std::string strChannels;
    // Reserved up front because about two megabytes of text are appended piece by piece.
    strChannels.reserve(2000000);
    // Each "0" is a number rather than an object, so every one is an invalid channel to be
    // removed.
    for (int i = 0; i < 300000; i++)
        strChannels += "0,";
    std::string strSources;
    for (int i = 0; i < 100000; i++)
        strSources += (i ? ",{\"url\":\"/" : "{\"url\":\"/") + std::to_string(i) + "\"}";
    for (int i = 0; i < 70; i++) {
        strChannels += (i ? "," : "") + channel(i == 14 ? strSources : kSource, kTarget, std::to_string(i));
    }
    ASSERT_NE(nullptr, ruxoSetConfig(config(strChannels).c_str()));
    ASSERT_EQ(64, jsonGetArraySize(channels()));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(std::to_string(i), memoAt(i));
    for (int i = 16; i < 64; i++)
        EXPECT_EQ(std::to_string(i + 6), memoAt(i));
    cJSON* big = jsonGetArrayItem(channels(), 14);
    cJSON* sources = jsonGetItem(jsonGetItem(big, "input"), "sources");
    // Trimming keeps the first five sources, so index 4 holds "/4".
    ASSERT_EQ(5, jsonGetArraySize(sources));
    EXPECT_EQ("/4", getJsonString(jsonGetArrayItem(sources, 4), "url"));
    // cJSON uses the first child's prev as the list tail when appending. After trimming, that link
    // must point at the new last item, and its next must be null.
    cJSON* last = jsonGetArrayItem(sources, 4);  // the list's links are intact
    EXPECT_EQ(last, sources->child->prev);
    EXPECT_EQ(nullptr, last->next);
}

TEST(ConfigReplace, HostileDocuments)
{
    ASSERT_NE(nullptr, ruxoSetConfig(config(channel(kSource, kTarget, "keep")).c_str()));
    cJSON* before = g_jsonConfig;

    // Nesting deeper than the parser allows is refused, and the tree stays.
    std::string strDeep = "{\"global\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(nullptr, ruxoSetConfig(strDeep.c_str()));
    EXPECT_EQ(before, g_jsonConfig);

    // Nesting the parser allows is kept, saved, loaded again and freed.
    const int kDepth = 900;
    std::string strNested = std::string(kDepth, '[') + std::string(kDepth, ']');
    std::string strChannel = channel(kSource, kTarget, "deep");
    // Inserting after the opening brace makes "extra" the channel's first key; the channel still
    // validates.
    strChannel.insert(1, "\"extra\":" + strNested + ",");
    ASSERT_NE(nullptr, ruxoSetConfig(config(strChannel).c_str()));
    ASSERT_EQ(1, jsonGetArraySize(channels()));
    TempDir dir{"config"};
    const std::string strFile = dir.file("ruxod.json");
    EXPECT_EQ(0, ruxoExportConfig(strFile.c_str()));
    EXPECT_EQ(1, ruxoImportConfigJSON(strFile.c_str()));
    EXPECT_EQ("deep", memoAt(0));

    // Numbers beyond double and int, and members of the wrong type.
    std::string strWild =
        "{\"global\":{\"httpPort\":1e400,\"log\":-1e400,\"autoRestart\":\"99999999999999999999\","
        "\"cpuPerChannel\":{\"a\":1}},\"channels\":{\"0\":" +
        channel(kSource, kTarget) + "}}";
    // 1e400 and -1e400 overflow a double. httpPort clamps to a nonzero int, so it is not replaced
    // by 8888. The 20-digit string clamps to 2147483647, the object reads as 0, and an object
    // "channels" is kept as an object.
    ASSERT_NE(nullptr, ruxoSetConfig(strWild.c_str()));
    cJSON* g = jsonGetItem(g_jsonConfig, "global");
    EXPECT_EQ(2147483647, getJsonInt(g, "httpPort"));  // not 0: left as it is
    EXPECT_EQ(-2147483647 - 1, getJsonInt(g, "log"));
    EXPECT_EQ(2147483647, getJsonInt(g, "autoRestart"));
    EXPECT_EQ(0, getJsonInt(g, "cpuPerChannel"));
    EXPECT_EQ(DBL_MAX, getJsonNumber(g, "httpPort"));  // the largest double, not infinity
    EXPECT_EQ(0, jsonGetArraySize(channels()));        // an object is no list of channels
    EXPECT_TRUE(cJSON_IsObject(channels()));
    EXPECT_EQ(0, ruxoExportConfig(strFile.c_str()));
    cJSON* doc = cJSON_Parse(readFile(strFile).c_str());  // what is saved is JSON again
    EXPECT_NE(nullptr, doc);
    cJSON_Delete(doc);

    // ... and it reads the same after a save and a load: an infinity would have been saved as null.
    EXPECT_EQ(std::string::npos, readFile(strFile).find("null")) << readFile(strFile);
    EXPECT_EQ(0, ruxoImportConfigJSON(strFile.c_str()));
    g = jsonGetItem(g_jsonConfig, "global");
    EXPECT_EQ(2147483647, getJsonInt(g, "httpPort"));
    EXPECT_EQ(-2147483647 - 1, getJsonInt(g, "log"));
    // After the reload, log still reads as -DBL_MAX, the negative counterpart of the httpPort
    // check above.
    EXPECT_EQ(-DBL_MAX, getJsonNumber(g, "log"));
}

/* A posted text with a "\u0000" escape is refused naming the item, since the tree would hold the
 * string cut there ("loginPass": "\u0000" would read as no password). An escaped backslash before
 * "u0000" is no such escape. */
TEST(ConfigReplace, NulEscapesAreNamed)
{
    struct Case {
        std::string strText;
        const char* szProblem;
    } cases[] = {
        {"{\"global\":{\"loginPass\":\"\\u0000\"}}", "\"loginPass\" holds a NUL character"},
        {"{\"global\":{\"loginPass\":\"pw\\u0000tail\"}}", "\"loginPass\" holds a NUL character"},
        {"{\"global\":{\"loginPass\":\"\\\\\\u0000\"}}", "\"loginPass\" holds a NUL character"},
        {"{\"global\":{\"ipACL\":\"deny all\",\"log\":1},\"channels\":[{\"memo\":\"a\\u0000\"}]}",
         "\"memo\" holds a NUL character"},
        {"{\"global\":{\"lo\\u0000ginPass\":\"x\"}}", "the key \"lo\\u0000ginPass\" holds a NUL character"},
        {"{\"channels\":[{\"formatOptions\":[\"-a\",\"\\u0000\"]}]}",
         "an item of \"formatOptions\" holds a NUL character"},
        /* The text already holds the first stand-ins the check would use. */
        {"{\"memo\":\"\\u0001\\u0002\x03\",\"global\":{\"sslKey\":\"\\u0000\"}}", "\"sslKey\" holds a NUL character"},
        {"{\"global\":{\"loginPass\":\"\\\\u0000\"}}", ""},
        {"{\"global\":{\"loginPass\":\"\\u00000\"}}", "\"loginPass\" holds a NUL character"},
        {"{\"global\":{\"loginPass\":\"\\u0100\\u1000\\u0001\"}}", ""},
        {"{\"global\":{\"loginPass\":\"u0000\"}}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strText);
        // A null reason pointer is passed. Every text here builds, so the NUL finding comes only
        // from the separate scan over the same bytes and length.
        cJSON* json = ruxoBuildConfig(c.strText.c_str(), c.strText.size(), nullptr);
        ASSERT_NE(nullptr, json) << "the text itself parses";
        cJSON_Delete(json);
        EXPECT_EQ(ruxoNulEscapeProblem(c.strText.c_str(), c.strText.size()), c.szProblem);
    }
    /* Every stand-in taken: the item cannot be named, and the text is refused all the same. */
    std::string strCrowded = "{\"memo\":\"";
    for (int c = 1; c < 0x20; c++) {
        char sz[8];
        snprintf(sz, sizeof(sz), "\\u%04x", c);
        strCrowded += sz;
    }
    strCrowded += "\",\"loginPass\":\"\\u0000\"}";
    EXPECT_EQ(ruxoNulEscapeProblem(strCrowded.c_str(), strCrowded.size()), "a string holds a NUL character");
}

TEST(ConfigReplace, TrailingTextAndByteOrderMark)
{
    // A trailing newline counts as whitespace and is accepted. The trailing words on the next line
    // are refused, and log stays 3.
    ASSERT_NE(nullptr, ruxoSetConfig("{\"global\":{\"log\":3}}\n"));
    EXPECT_EQ(nullptr, ruxoSetConfig("{\"global\":{\"log\":5}} and more words"));
    EXPECT_EQ(3, getJsonInt(jsonGetItem(g_jsonConfig, "global"), "log"));
    // A leading byte order mark is skipped before parsing.
    ASSERT_NE(nullptr, ruxoSetConfig("\xEF\xBB\xBF{\"global\":{\"log\":4}}"));
    EXPECT_EQ(4, getJsonInt(jsonGetItem(g_jsonConfig, "global"), "log"));
}

TEST(ConfigReplace, MixedCaseKeysThroughout)
{
    // Every key is spelled in another case, yet the readers find all of them; "global" keeps its
    // written name "GLOBAL".
    std::string strConfig =
        "{\"GLOBAL\":{\"HttpPort\":9000,\"SSLENABLE\":true,\"LoginPass\":\"pw\"},"
        "\"Channels\":[{\"ENABLE\":true,\"INPUT\":{\"SOURCES\":[{\"Url\":\"/x\"}]},"
        "\"Output\":{\"Targets\":[{\"AUDIO\":{\"Codec\":\"MP3\"}}]}}]}";
    ASSERT_NE(nullptr, ruxoSetConfig(strConfig.c_str()));
    cJSON* g = jsonGetItem(g_jsonConfig, "global");
    EXPECT_EQ(9000, getJsonInt(g, "httpPort"));
    EXPECT_TRUE(getJsonBool(g, "sslEnable"));
    EXPECT_EQ("pw", getJsonString(g, "loginPass"));
    EXPECT_EQ("GLOBAL", std::string(g->string));
    ASSERT_EQ(1, jsonGetArraySize(channels()));
    EXPECT_TRUE(getJsonBool(jsonGetArrayItem(channels(), 0), "enable"));
}

TEST(ConfigPaths, SetPathAndExtensions)
{
    // With no path set yet, only the extension comes back.
    EXPECT_EQ(".acl", ruxoGetExPath(".acl"));  // before a path is set
    // The config file becomes the folder plus "/ruxod.json".
    ruxoSetConfigPath("/etc/ruxod");
    EXPECT_EQ("/etc/ruxod/ruxod.json", g_tszfnConfig);
    // The text from the last '.' is replaced: "/etc/ruxod/ruxod.json" loses ".json" and gains
    // "_cgi.log".
    EXPECT_EQ("/etc/ruxod/ruxod_cgi.log", ruxoGetExPath("_cgi.log"));
    EXPECT_EQ("/etc/ruxod/ruxod.conf", ruxoGetExPath(".conf"));

    char szBuf[256];
    EXPECT_TRUE(ruxoGetExPath(szBuf, sizeof(szBuf), "_cgi.log"));
    EXPECT_STREQ("/etc/ruxod/ruxod_cgi.log", szBuf);
    // Exactly fitting, and one too small: no overflow, the empty text and FALSE.
    size_t nNeed = strlen("/etc/ruxod/ruxod_cgi.log") + 1;
    EXPECT_TRUE(ruxoGetExPath(szBuf, nNeed, "_cgi.log"));
    // The buffer is filled with 'x' so the test can show that a failure writes only a NUL at the
    // start and nothing at nNeed - 1.
    memset(szBuf, 'x', sizeof(szBuf));
    EXPECT_FALSE(ruxoGetExPath(szBuf, nNeed - 1, "_cgi.log"));
    EXPECT_EQ('\0', szBuf[0]);
    EXPECT_EQ('x', szBuf[nNeed - 1]);
    // A zero size is also refused.
    EXPECT_FALSE(ruxoGetExPath(szBuf, 0, "_cgi.log"));

    // The last '.' anywhere in the path, folder names included; none: appended.
    ruxoSetConfigPath("/opt/my.conf.d/cfg");
    // Through ruxoSetConfigPath the name ends in ".json", so the dot in "my.conf.d" is not the
    // last one.
    EXPECT_EQ("/opt/my.conf.d/cfg/ruxod.acl", ruxoGetExPath(".acl"));
    // Setting the global directly bypasses ruxoSetConfigPath. The last '.' here lies in the folder
    // name, so the path is cut to "/opt/my".
    g_tszfnConfig = "/opt/my.dir/ruxod";
    EXPECT_EQ("/opt/my.acl", ruxoGetExPath(".acl"));
    g_tszfnConfig = "/opt/dir/ruxod";
    EXPECT_EQ("/opt/dir/ruxod.acl", ruxoGetExPath(".acl"));
}
