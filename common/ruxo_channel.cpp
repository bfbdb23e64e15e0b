/* ruxo_channel.cpp -- starting, previewing, stopping and reporting channels from the configuration
 * tree: a channel's JSON becomes up to five source and five target records with their option strings,
 * which the engine turns into the transcoder's command line. Also the daemon's side of channels:
 * the starts that run enabled channels only, a channel's supervision step, the stops of channels
 * that a post removed or moved, the cancel of pending restarts, the shutdown's stops.
 *
 * Every function takes g_configLock for its whole run and hands the engine only its own copies of
 * names and options, never pointers into the tree or into a playlist. A start or a preview lets
 * the lock go once its records are made: the engine's start (the log lines, the pipes, the child)
 * runs without it, and the channel counts as starting meanwhile. Whether a start may run at all
 * ("enable", an idle channel) is decided in the same hold that makes its records, so a stop that
 * was acknowledged before that hold is never undone by it. */
#include "ruxo_channel.h"

#include <arpa/inet.h>
#include <float.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ruxo_config.h"
#include "ruxo_text.h"
#include "ruxo_vocab.h"

/* One playlist per channel. Channels 0 to 15 get a state file from the daemon's start-up (init);
 * the others play their folders from memory. */
CPlayList g_ruxoPlaylists[64];

#define RUXO_PLAYLISTS ((int)(sizeof(g_ruxoPlaylists) / sizeof(g_ruxoPlaylists[0])))
/* The preview is served on RUXO_PREVIEW_PORT of every local address. */
#define RUXO_TEXT_OF(x) #x
#define RUXO_NUMBER_TEXT(x) RUXO_TEXT_OF(x)
#define RUXO_PREVIEW_HTTP "http://0.0.0.0:" RUXO_NUMBER_TEXT(RUXO_PREVIEW_PORT)
#define RUXO_PREVIEW_HTTPS "https://0.0.0.0:" RUXO_NUMBER_TEXT(RUXO_PREVIEW_PORT)

typedef std::lock_guard<std::recursive_mutex> CONFIG_GUARD;
typedef std::unique_lock<std::recursive_mutex> CONFIG_LOCK;

/* A channel whose records are made and whose engine start runs without g_configLock: the state it
 * starts into (0 = none; stopping once a stop was asked for meanwhile) and that stop (-1 none, 0
 * graceful, 1 forced; a deadline in seconds, -1 none), given when the engine's start returns.
 * Written under g_configLock; the state is an atomic, as the state getter reads it without. */
struct CHANNEL_START {
    std::atomic<int> nState;
    int nStopMode;
    int nWithinSec;
};
static CHANNEL_START s_channelStarts[RUXO_MAX_CHANNELS];

static CHANNEL_START* channelStart(int iChannel)
{
    return iChannel >= 0 && iChannel < RUXO_MAX_CHANNELS ? &s_channelStarts[iChannel] : nullptr;
}

/* Runs fnStart (the engine's start of channel iChannel from records that are the caller's own
 * copies) with the caller's hold of g_configLock let go, then gives the stop asked for meanwhile.
 * The caller holds the lock exactly once, through lock. */
template <typename F>
static int startWithoutLock(CONFIG_LOCK& lock, int iChannel, RUXO_CHANNEL_STATE nState, F fnStart)
{
    CHANNEL_START* pStart = channelStart(iChannel);
    if (pStart == nullptr)
        return fnStart();
    pStart->nState.store(nState);
    pStart->nStopMode = -1;
    pStart->nWithinSec = -1;
    /* However the engine's start ends, an exception included, the lock is ours again and the
     * channel no longer counts as starting (a stop asked for meanwhile has no child to reach when
     * the start threw: the engine made none). */
    struct StartEnd {
        CONFIG_LOCK& lock;
        CHANNEL_START* pStart;
        ~StartEnd()
        {
            if (!lock.owns_lock())
                lock.lock();
            pStart->nState.store(0);
        }
    } startEnd{lock, pStart};
    lock.unlock();
    int nResult = fnStart();
    lock.lock();
    pStart->nState.store(0);
    if (pStart->nWithinSec >= 0)
        ruxoStopWithin(iChannel, pStart->nWithinSec);
    if (pStart->nStopMode == 1 || (pStart->nStopMode == 0 && pStart->nWithinSec < 0))
        ruxoStop(iChannel, pStart->nStopMode);
    return nResult;
}

/* Whether channel iChannel is starting or its slot is busy: either way it takes no other start. */
static bool channelBusy(int iChannel)
{
    CHANNEL_START* pStart = channelStart(iChannel);
    return (pStart != nullptr && pStart->nState.load() != 0) || ruxoGetState(iChannel) != RUXO_STATE_IDLE;
}

BOOL isRtmpUrl(LPCTSTR tszUrl)
{
    return _isRtmpUrl(tszUrl, 0) ? TRUE : FALSE;
}

BOOL isStreamUrl(LPCTSTR tszUrl)
{
    return _isStreamUrl(tszUrl, 0) ? TRUE : FALSE;
}

/* ---- small helpers ------------------------------------------------------------------------- */

/* The item is appended and a blank after it. */
static void appendItemBlank(std::string& str, const std::string& strItem)
{
    str += strItem;
    str += ' ';
}

/* A blank when the string is not empty, then the item. */
static void appendBlankItem(std::string& str, const std::string& strItem)
{
    if (!str.empty())
        str += ' ';
    str += strItem;
}

/* Calls fn with every non-empty string item of the list of options jsonParent.szKey (a missing
 * list is empty, an item of another type contributes nothing). */
template <typename FN>
static void forEachOption(const cJSON* jsonParent, const char* szKey, FN fn)
{
    for (const std::string& strItem : getJsonTexts(jsonParent, szKey)) {
        if (!strItem.empty())
            fn(strItem);
    }
}

/* getJsonNumber held to the range of float (not-a-number stays). */
static float getJsonFloat(const cJSON* jsonParent, const char* szKey)
{
    double d = getJsonNumber(jsonParent, szKey);
    if (d > FLT_MAX)
        return FLT_MAX;
    if (d < -FLT_MAX)
        return -FLT_MAX;
    return (float)d;
}

/* A dotted IPv4 text in network byte order; empty or invalid gives 255.255.255.255. */
static unsigned long getJsonIP(const cJSON* jsonParent)
{
    std::string strIP = getJsonString(jsonParent, "IP");
    return (unsigned long)(uint32_t)inet_addr(strIP.c_str());
}

static GLOBAL_HEADER_TYPE getJsonGlobalHeader(const cJSON* jsonParent)
{
    std::string str = getJsonString(jsonParent, "globalHeader");
    return ruxoStrCaseCmp(str.c_str(), "outOfBand") == 0 ? OUT_OF_BAND : IN_BAND;
}

/* A target stream's RTP destination: "IP", "port" (its low 16 bits) and "globalHeader". */
static void getJsonRtpDst(const cJSON* jsonStream, RUXO_RTP_SESSION& rtp)
{
    rtp.ulDstIP = getJsonIP(jsonStream);
    rtp.usDstPort = (unsigned short)(getJsonInt(jsonStream, "port") & 0xffff);
    rtp.globalHeader = getJsonGlobalHeader(jsonStream);
}

/* The vocabularies read a missing or empty word as RUXO_CODEC_NULL or RUXO_FORMAT_NULL. */
static RUXO_CODEC videoCodecOf(const cJSON* jsonVideo)
{
    return ruxoGetVideoCodecId(getJsonString(jsonVideo, "codec").c_str());
}

static RUXO_CODEC audioCodecOf(const cJSON* jsonAudio)
{
    return ruxoGetAudioCodecId(getJsonString(jsonAudio, "codec").c_str());
}

static RUXO_FORMAT formatOf(const cJSON* jsonItem)
{
    return ruxoGetFormatId(getJsonString(jsonItem, "format").c_str());
}

/* Channel iChannel of the tree, or null when the tree does not hold it. */
cJSON* ruxoChannelAt(int iChannel)
{
    if (iChannel < 0 || iChannel >= RUXO_MAX_CHANNELS)
        return nullptr;
    return jsonGetArrayItem(jsonGetItem(g_jsonConfig, "channels"), iChannel);
}

/* The certificate item handed to a transcoder that serves HTTPS. */
static std::string certificateItem(const cJSON* jsonGlobal)
{
    return "-user_agent \"" + getJsonString(jsonGlobal, "sslCert") + "\" -referer \"" +
           getJsonString(jsonGlobal, "sslKey") + "\"";
}

/* Fills a source record's format and name. A folder rebuilds the channel's playlist and names its
 * current file; strName receives a copy, which the record points at. Returns RUXO_OK, or
 * RUXO_ERR_SOURCE when a folder yields no file. */
static int resolveSource(int iChannel, const cJSON* jsonSource, RUXO_SOURCE_A& source, std::string& strUrl,
                         std::string& strName, bool& bFolder)
{
    source.format = formatOf(jsonSource);
    strUrl = getJsonString(jsonSource, "url");
    bFolder = isDirectory(strUrl.c_str()) ? true : false;
    if (!bFolder) {
        strName = strUrl;
        return RUXO_OK;
    }
    if (iChannel < 0 || iChannel >= RUXO_PLAYLISTS)
        return RUXO_ERR_SOURCE;
    CPlayList& playlist = g_ruxoPlaylists[iChannel];
    BOOL bRecursive = getJsonBool(jsonGetItem(g_jsonConfig, "global"), "folderRecur");
    if (playlist.build(strUrl.c_str(), bRecursive, FALSE, TRUE) == 0)
        return RUXO_ERR_SOURCE;
    LPCTSTR tszCurFile = playlist.GetCurFile();
    if (tszCurFile == nullptr)
        return RUXO_ERR_SOURCE;
    strName = tszCurFile;
    return RUXO_OK;
}

/* What channel i's last successful start found its first source to be: the "url" it read and
 * whether that named a folder. The status of a running channel asks this instead of the file
 * system while the url is the same, so a status request costs no system call per channel.
 * Guarded by g_configLock. */
struct STARTED_SOURCE {
    std::string strUrl;
    bool bValid;
    bool bFolder;
};
static STARTED_SOURCE s_startedSources[RUXO_MAX_CHANNELS];

/* What channel i's slot runs: copies of the "sources" of the "input" and the "targets" of the
 * "output" of the channel that its last start or preview was made from (null where the channel
 * had none), taken in that start's hold. A post that moves channels compares them with the channel
 * now at the index. Guarded by g_configLock. */
struct JSON_DELETE {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
typedef std::unique_ptr<cJSON, JSON_DELETE> JSON_COPY;
struct STARTED_CHANNEL {
    JSON_COPY jsonSources;
    JSON_COPY jsonTargets;
};
static STARTED_CHANNEL s_startedChannels[RUXO_MAX_CHANNELS];
/* Channel i moved into an index that a post stopped for it: the supervision step starts it once
 * the index is idle. Guarded by g_configLock. */
static bool s_bMovedInto[RUXO_MAX_CHANNELS];

static const cJSON* sourcesOf(const cJSON* jsonChannel)
{
    return jsonGetItem(jsonGetItem(jsonChannel, "input"), "sources");
}

static const cJSON* targetsOf(const cJSON* jsonChannel)
{
    return jsonGetItem(jsonGetItem(jsonChannel, "output"), "targets");
}

/* Equal JSON, letter case of the names included; two missing items are equal. */
static bool sameJson(const cJSON* a, const cJSON* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return cJSON_Compare(a, b, 1) != 0;
}

/* Whether two channel objects are one channel: the same sources and targets. */
static bool sameChannel(const cJSON* jsonA, const cJSON* jsonB)
{
    return sameJson(sourcesOf(jsonA), sourcesOf(jsonB)) && sameJson(targetsOf(jsonA), targetsOf(jsonB));
}

/* Keeps what channel iChannel's start is made from; the caller holds g_configLock. */
static void keepStartedChannel(int iChannel, const cJSON* jsonChannel)
{
    if (iChannel < 0 || iChannel >= RUXO_MAX_CHANNELS)
        return;
    const cJSON* jsonSources = sourcesOf(jsonChannel);
    const cJSON* jsonTargets = targetsOf(jsonChannel);
    STARTED_CHANNEL& started = s_startedChannels[iChannel];
    started.jsonSources.reset(jsonSources != nullptr ? cJSON_Duplicate(jsonSources, 1) : nullptr);
    started.jsonTargets.reset(jsonTargets != nullptr ? cJSON_Duplicate(jsonTargets, 1) : nullptr);
    s_bMovedInto[iChannel] = false;
}

/* Whether slot iChannel runs the channel jsonChannel (by its sources and targets); the caller holds
 * g_configLock. A copy that could not be made (out of memory) counts as another channel. */
static bool runsChannel(int iChannel, const cJSON* jsonChannel)
{
    const STARTED_CHANNEL& started = s_startedChannels[iChannel];
    return sameJson(started.jsonSources.get(), sourcesOf(jsonChannel)) &&
           sameJson(started.jsonTargets.get(), targetsOf(jsonChannel));
}

/* Whether the first source's url names a folder, as the channel's last start found it. */
static bool sourceIsFolder(int iChannel, const std::string& strUrl)
{
    if (iChannel >= 0 && iChannel < RUXO_MAX_CHANNELS) {
        const STARTED_SOURCE& started = s_startedSources[iChannel];
        if (started.bValid && started.strUrl == strUrl)
            return started.bFolder;
    }
    return isDirectory(strUrl.c_str()) ? true : false;
}

/* Channel i's first source "url" as the status last read it, with the tree, its generation and
 * the channel item it came from: while all three are the same, the status of a running channel
 * reads nothing from the tree. Guarded by g_configLock. */
struct STATUS_SOURCE {
    bool bRead;
    unsigned long ulGeneration;
    const cJSON* jsonTree;
    const cJSON* jsonChannel;
    std::string strUrl;
};
static STATUS_SOURCE s_statusSources[RUXO_MAX_CHANNELS];

/* The first source's url of item jsonChannel of the tree, for channel iChannel (empty beyond the
 * capacity, as getChannel finds no item there); the caller holds g_configLock. */
static const std::string& statusUrl(int iChannel, const cJSON* jsonChannel)
{
    static const std::string strNone;
    if (iChannel < 0 || iChannel >= RUXO_MAX_CHANNELS || jsonChannel == nullptr)
        return strNone;
    STATUS_SOURCE& read = s_statusSources[iChannel];
    const unsigned long ulGeneration = ruxoConfigGeneration();
    if (!read.bRead || read.ulGeneration != ulGeneration || read.jsonTree != g_jsonConfig ||
        read.jsonChannel != jsonChannel) {
        const cJSON* jsonSource = jsonGetArrayItem(jsonGetItem(jsonGetItem(jsonChannel, "input"), "sources"), 0);
        read.strUrl = jsonGetText(jsonSource, "url");
        read.bRead = true;
        read.ulGeneration = ulGeneration;
        read.jsonTree = g_jsonConfig;
        read.jsonChannel = jsonChannel;
    }
    return read.strUrl;
}

/* ---- channel start --------------------------------------------------------------------------- */

/* The video filter chain, quoted: ':' and '\' escaped for the filter parser; a double quote is
 * dropped and CR or LF become blanks, since either would break the quoted chain or the line. */
static void appendFilters(std::string& strTargetParam, const std::string& strSourceParam, const cJSON* jsonOutput)
{
    /* Every item counts for the separators; one that is not a string is an empty filter. */
    const std::vector<std::string> filters = getJsonTexts(jsonOutput, "filters");
    if (filters.empty())
        return;
    strTargetParam += "-filter:v \"[in] ";
    if (strSourceParam.find("-hwaccel ") != std::string::npos)
        strTargetParam += "hwdownload,format=nv12 [hwdl]; [hwdl]";
    for (size_t i = 0; i < filters.size(); i++) {
        for (char c : filters[i]) {
            if (c == '"')
                continue;
            if (c == '\r' || c == '\n')
                c = ' ';
            if (c == ':' || c == '\\')
                strTargetParam += '\\';
            strTargetParam += c;
        }
        if (i + 1 < filters.size())
            strTargetParam += ", ";
    }
    if (strTargetParam.find("[out]") == std::string::npos)
        strTargetParam += " [out]";
    strTargetParam += '"';
}

void MakeTarget(const std::string& strSourceParam, std::string& strTarget, std::string& strTargetParam,
                const cJSON* jsonOutput, int iTarget)
{
    CONFIG_GUARD guard(g_configLock);
    const cJSON* jsonTarget = jsonGetArrayItem(jsonGetItem(jsonOutput, "targets"), iTarget);
    const cJSON* jsonVideo = jsonGetItem(jsonTarget, "video");
    const cJSON* jsonAudio = jsonGetItem(jsonTarget, "audio");
    const cJSON* jsonRtmp = jsonGetItem(jsonTarget, "rtmp");
    const cJSON* jsonGlobal = jsonGetItem(g_jsonConfig, "global");

    /* Destination name. */
    const std::string strUrl = getJsonString(jsonTarget, "url");
    strTarget = strUrl;
    /* Neither the credentials nor the time stamp below touch the scheme: read it once. */
    const bool bRtmp = isRtmpUrl(strUrl.c_str()) != FALSE;

    /* RTMP credentials go into the URL: scheme://user[:passwd]@rest. */
    if (bRtmp) {
        std::string strUser = getJsonString(jsonRtmp, "user");
        size_t posScheme = strTarget.find("://");
        if (!strUser.empty() && posScheme != std::string::npos) {
            std::string strPasswd = getJsonString(jsonRtmp, "passwd");
            std::string strName = strTarget.substr(0, posScheme) + "://" + strUser;
            if (!strPasswd.empty())
                strName += ":" + strPasswd;
            strName += "@" + strTarget.substr(posScheme + 3);
            strTarget = strName;
        }
    }

    /* A local file gets the moment's local time before the '.' of its extension: the last one of
     * the file's own name, never one of a folder's (a name without an extension keeps its name). */
    if (formatOf(jsonTarget) == RUXO_FORMAT_GENERAL && !isStreamUrl(strTarget.c_str())) {
        size_t posDot = strTarget.rfind('.');
        size_t posSlash = strTarget.rfind('/');
        if (posDot != std::string::npos && (posSlash == std::string::npos || posDot > posSlash)) {
            time_t tmNow = time(nullptr);
            struct tm tmLocal;
            char szStamp[64];
            if (localtime_r(&tmNow, &tmLocal) != nullptr &&
                strftime(szStamp, sizeof(szStamp), "-%Y%m%d-%H%M%S", &tmLocal) > 0)
                strTarget.insert(posDot, szStamp);
        }
    }

    /* The option string. */
    forEachOption(jsonOutput, "mapOptions",
                  [&](const std::string& s) { appendBlankItem(strTargetParam, "-map " + s); });
    forEachOption(jsonOutput, "formatOptions", [&](const std::string& s) { appendBlankItem(strTargetParam, s); });
    forEachOption(jsonVideo, "options", [&](const std::string& s) { appendBlankItem(strTargetParam, s); });
    if (!strTargetParam.empty())
        strTargetParam += ' ';
    appendFilters(strTargetParam, strSourceParam, jsonOutput);
    forEachOption(jsonAudio, "options", [&](const std::string& s) { appendBlankItem(strTargetParam, s); });

    if (bRtmp) {
        std::string strFlashVer = getJsonString(jsonRtmp, "flashVer");
        if (!strFlashVer.empty())
            appendBlankItem(strTargetParam, "-rtmp_flashver " + strFlashVer);
        std::string strSwfUrl = getJsonString(jsonRtmp, "swfUrl");
        if (strSwfUrl.empty()) {
            /* The scheme, the host and the first path element of the configured URL. */
            size_t posSlashes = strUrl.find("//");
            if (posSlashes != std::string::npos) {
                size_t posFirst = strUrl.find('/', posSlashes + 2);
                size_t posSecond = posFirst == std::string::npos ? std::string::npos : strUrl.find('/', posFirst + 1);
                if (posSecond != std::string::npos)
                    strSwfUrl = strUrl.substr(0, posSecond);
            }
        }
        if (!strSwfUrl.empty())
            appendBlankItem(strTargetParam, "-rtmp_swfurl " + strSwfUrl);
    }

    std::string strCustom = getJsonString(jsonOutput, "customOptions");
    if (!strCustom.empty())
        appendBlankItem(strTargetParam, strCustom);

    if (ruxoStartsNoCase(strTarget, "https://"))
        appendBlankItem(strTargetParam, certificateItem(jsonGlobal));
}

/* The start of ruxoStartChannelAs, which turns running out of memory into a failed start. */
static int startChannel(int iChannel, RUXO_START_MODE nMode)
{
    CONFIG_LOCK lock(g_configLock);
    const cJSON* jsonChannel = ruxoChannelAt(iChannel);
    if (jsonChannel == nullptr)
        return RUXO_ERR_CHANNEL;
    /* Read now, in the hold that makes the records: a stop acknowledged before it stays done. */
    if (nMode != RUXO_START_ASKED && !getJsonBool(jsonChannel, "enable"))
        return RUXO_ERR_DISABLED;
    /* A busy slot is refused before the playlist is moved, rebuilt and saved. */
    if (channelBusy(iChannel))
        return RUXO_ERR_BUSY;

    const cJSON* jsonGlobal = jsonGetItem(g_jsonConfig, "global");
    const cJSON* jsonInput = jsonGetItem(jsonChannel, "input");
    const cJSON* jsonOutput = jsonGetItem(jsonChannel, "output");
    const cJSON* jsonSources = jsonGetItem(jsonInput, "sources");
    const cJSON* jsonTargets = jsonGetItem(jsonOutput, "targets");

    if (nMode == RUXO_START_NEXT_FILE && iChannel < RUXO_PLAYLISTS) {
        /* The supervision pass's start of a folder channel plays the next file; at the end of the
         * list it returns to the first only while automatic restart is on. */
        const std::string strUrl = getJsonString(jsonGetArrayItem(jsonSources, 0), "url");
        if (isDirectory(strUrl.c_str()))
            g_ruxoPlaylists[iChannel].MoveNext(getJsonInt(jsonGlobal, "autoRestart") > 0 ? TRUE : FALSE);
    }

    int nSources = jsonGetArraySize(jsonSources);
    if (nSources > RUXO_MAX_RECORDS)
        nSources = RUXO_MAX_RECORDS;
    int nTargets = jsonGetArraySize(jsonTargets);
    if (nTargets > RUXO_MAX_RECORDS)
        nTargets = RUXO_MAX_RECORDS;

    RUXO_SOURCE_A sources[RUXO_MAX_RECORDS];
    RUXO_TARGET_A targets[RUXO_MAX_RECORDS];
    memset(sources, 0, sizeof(sources));
    memset(targets, 0, sizeof(targets));
    std::string strSources[RUXO_MAX_RECORDS], strSrcNames[RUXO_MAX_RECORDS], strSourceParam;
    std::string strTargets[RUXO_MAX_RECORDS], strTargetParam[RUXO_MAX_RECORDS];
    bool bFolder0 = false;

    /* Sources: every source's video options go into the one option string of source 0. */
    for (int i = 0; i < nSources; i++) {
        const cJSON* jsonSource = jsonGetArrayItem(jsonSources, i);
        bool bFolder = false;
        int nResult = resolveSource(iChannel, jsonSource, sources[i], strSources[i], strSrcNames[i], bFolder);
        if (nResult != RUXO_OK)
            return nResult;
        if (i == 0)
            bFolder0 = bFolder;
        forEachOption(jsonGetItem(jsonSource, "video"), "options",
                      [&](const std::string& s) { appendItemBlank(strSourceParam, s); });
    }

    /* A local file loops while automatic restart is on; a folder moves from file to file instead. */
    if (nSources > 0 && sources[0].format == RUXO_FORMAT_GENERAL && !isStreamUrl(strSources[0].c_str()) && !bFolder0 &&
        getJsonInt(jsonGlobal, "autoRestart") > 0)
        strSourceParam += "-stream_loop -1 ";
    forEachOption(jsonInput, "formatOptions", [&](const std::string& s) { appendItemBlank(strSourceParam, s); });
    if (strSourceParam.find("-hwaccel cuvid ") != std::string::npos) {
        /* The hardware decoder resizes and de-interlaces; the engine then leaves out its own. */
        const cJSON* jsonVideo0 = jsonGetItem(jsonGetArrayItem(jsonTargets, 0), "video");
        int nWidth = getJsonInt(jsonVideo0, "width");
        int nHeight = getJsonInt(jsonVideo0, "height");
        if (nTargets == 1 && nWidth != 0 && nHeight != 0)
            strSourceParam += "-resize " + std::to_string(nWidth) + "x" + std::to_string(nHeight) + " ";
        if (getJsonInt(jsonVideo0, "scanType") == RUXO_INTERLACE_DEINT)
            strSourceParam += "-deint adaptive ";
    }
    strSourceParam += getJsonString(jsonInput, "customOptions");

    /* Targets. */
    for (int i = 0; i < nTargets; i++) {
        const cJSON* jsonTarget = jsonGetArrayItem(jsonTargets, i);
        const cJSON* jsonVideo = jsonGetItem(jsonTarget, "video");
        const cJSON* jsonAudio = jsonGetItem(jsonTarget, "audio");
        const cJSON* jsonMux = jsonGetItem(jsonTarget, "mux");
        RUXO_TARGET_A& target = targets[i];

        target.format = formatOf(jsonTarget);
        target.video.bEnable = getJsonBool(jsonVideo, "enable");
        target.video.attr.codec = videoCodecOf(jsonVideo);
        target.video.attr.nWidth = getJsonInt(jsonVideo, "width");
        target.video.attr.nHeight = getJsonInt(jsonVideo, "height");
        target.video.attr.fFps = getJsonFloat(jsonVideo, "frameRate");
        target.video.attr.nKeyFrameInterval = getJsonInt(jsonVideo, "keyFrameInterval");
        target.video.attr.nQuality = getJsonInt(jsonVideo, "quality");
        target.video.attr.nKbps = getJsonInt(jsonVideo, "bitRate");
        target.video.attr.nInterlacing = getJsonInt(jsonVideo, "scanType");
        getJsonRtpDst(jsonVideo, target.video.rtp);
        target.audio.bEnable = getJsonBool(jsonAudio, "enable");
        target.audio.attr.codec = audioCodecOf(jsonAudio);
        target.audio.attr.nSampleRate = getJsonInt(jsonAudio, "sampleRate");
        target.audio.attr.nChannel = getJsonInt(jsonAudio, "channels");
        target.audio.attr.nKbps = getJsonInt(jsonAudio, "bitRate");
        getJsonRtpDst(jsonAudio, target.audio.rtp);
        target.nKbpsMux = getJsonInt(jsonMux, "bitRate");

        if (target.nKbpsMux != 0 && getJsonBool(jsonMux, "cbr"))
            strTargetParam[i] = "-bitrate " + std::to_string(target.nKbpsMux) + "k";
        MakeTarget(strSourceParam, strTargets[i], strTargetParam[i], jsonOutput, i);
    }

    /* The texts are final: point the records at them. */
    for (int i = 0; i < nSources; i++) {
        sources[i].pszSrcName = strSrcNames[i].c_str();
        sources[i].pszParams = i == 0 ? strSourceParam.c_str() : nullptr;
    }
    for (int i = 0; i < nTargets; i++) {
        targets[i].pszDstName = strTargets[i].c_str();
        targets[i].pszParams = strTargetParam[i].c_str();
    }
    keepStartedChannel(iChannel, jsonChannel);
    int nResult = startWithoutLock(lock, iChannel, RUXO_STATE_RUNNING,
                                   [&] { return ruxoTranscodeMA(iChannel, sources, nSources, targets, nTargets, 0); });
    if (nResult == RUXO_OK && nSources > 0)
        s_startedSources[iChannel] = STARTED_SOURCE{strSources[0], true, bFolder0};
    return nResult;
}

int ruxoStartChannelAs(int iChannel, RUXO_START_MODE nMode)
{
    /* Out of memory while the records are made: nothing was started (the engine hands its slot
     * back itself, and the channel no longer counts as starting). */
    try {
        return startChannel(iChannel, nMode);
    } catch (const std::bad_alloc&) {
        return RUXO_ERR_START;
    }
}

int ruxoStartChannel(int iChannel)
{
    return ruxoStartChannelAs(iChannel, RUXO_START_ASKED);
}

/* ---- preview, stop, state, status ------------------------------------------------------------ */

static int previewChannel(int iChannel)
{
    CONFIG_LOCK lock(g_configLock);
    const cJSON* jsonChannel = ruxoChannelAt(iChannel);
    if (jsonChannel == nullptr)
        return RUXO_ERR_CHANNEL;
    if (channelBusy(iChannel))
        return RUXO_ERR_BUSY;

    const cJSON* jsonGlobal = jsonGetItem(g_jsonConfig, "global");
    const cJSON* jsonInput = jsonGetItem(jsonChannel, "input");
    const cJSON* jsonOutput = jsonGetItem(jsonChannel, "output");
    const cJSON* jsonSource = jsonGetArrayItem(jsonGetItem(jsonInput, "sources"), 0);

    RUXO_SOURCE_A source;
    RUXO_TARGET_A target;
    memset(&source, 0, sizeof(source));
    memset(&target, 0, sizeof(target));
    std::string strSource, strSrcName, strSourceParam, strTargetParam;
    bool bFolder = false;

    int nResult = resolveSource(iChannel, jsonSource, source, strSource, strSrcName, bFolder);
    if (nResult != RUXO_OK)
        return nResult;

    /* Hardware decoding is dropped for the small preview stream; the decoder choice stays. */
    forEachOption(jsonGetItem(jsonSource, "video"), "options", [&](const std::string& s) {
        if (!ruxoStartsNoCase(s, "-hwaccel"))
            appendItemBlank(strSourceParam, s);
    });
    strSourceParam += "-stream_loop -1 ";
    forEachOption(jsonInput, "formatOptions", [&](const std::string& s) { appendItemBlank(strSourceParam, s); });

    BOOL bSSL = getJsonBool(jsonGlobal, "sslEnable");
    forEachOption(jsonOutput, "mapOptions",
                  [&](const std::string& s) { appendBlankItem(strTargetParam, "-map " + s); });
    if (bSSL)
        appendBlankItem(strTargetParam, certificateItem(jsonGlobal));

    source.pszSrcName = strSrcName.c_str();
    source.pszParams = strSourceParam.c_str();

    target.format = RUXO_FORMAT_HTTP_MP4;
    target.video.bEnable = 1;
    target.video.attr.codec = RUXO_VIDEO_H264;
    target.video.attr.nWidth = 320;
    target.video.attr.nHeight = 240;
    /* A key frame every second: the MP4 is served in pieces from one key frame to the next, so the
     * player's first picture comes about one interval after it connects. */
    target.video.attr.nKeyFrameInterval = 1;
    target.audio.bEnable = 1;
    target.audio.attr.codec = RUXO_AUDIO_AAC;
    target.pszDstName = bSSL ? RUXO_PREVIEW_HTTPS : RUXO_PREVIEW_HTTP;
    target.pszParams = strTargetParam.c_str();

    keepStartedChannel(iChannel, jsonChannel);
    return startWithoutLock(lock, iChannel, RUXO_STATE_PREVIEW,
                            [&] { return ruxoTranscodeMA(iChannel, &source, 1, &target, 1, 1); });
}

int ruxoPreviewChannel(int iChannel)
{
    try {
        return previewChannel(iChannel);
    } catch (const std::bad_alloc&) {
        return RUXO_ERR_START;
    }
}

/* A channel runs in its own slot only, whatever its "timeShift" says: nothing runs a time-shifted
 * transcoder, and slot N + 16 is channel N + 16's own. */
void ruxoStopChannel(int iChannel, int nStopMode)
{
    CONFIG_GUARD guard(g_configLock);
    CHANNEL_START* pStart = channelStart(iChannel);
    if (pStart != nullptr && pStart->nState.load() != 0) {
        /* Given as soon as the start under way has its transcoder. */
        if (nStopMode == 0 || nStopMode == 1) {
            pStart->nStopMode = std::max(pStart->nStopMode, nStopMode);
            pStart->nState.store(RUXO_STATE_STOPPING);
        }
        return;
    }
    ruxoStop(iChannel, nStopMode);
}

RUXO_CHANNEL_STATE ruxoGetChannelState(int iChannel)
{
    CHANNEL_START* pStart = channelStart(iChannel);
    int nStarting = pStart != nullptr ? pStart->nState.load() : 0;
    return nStarting != 0 ? (RUXO_CHANNEL_STATE)nStarting : ruxoGetState(iChannel);
}

/* Stops what slot iChannel runs or starts as a channel that is gone: gracefully, by force after
 * RUXO_REMOVED_STOP_SECONDS. The caller holds g_configLock. */
static void stopAsRemoved(int iChannel)
{
    CHANNEL_START* pStart = channelStart(iChannel);
    if (pStart != nullptr && pStart->nState.load() != 0) {
        if (pStart->nWithinSec < 0)
            pStart->nWithinSec = RUXO_REMOVED_STOP_SECONDS;
        pStart->nState.store(RUXO_STATE_STOPPING);
    } else if (ruxoGetState(iChannel) != RUXO_STATE_IDLE) {
        ruxoStopWithin(iChannel, RUXO_REMOVED_STOP_SECONDS);
    }
}

void ruxoStopRemovedChannels(int nChannelsBefore)
{
    CONFIG_GUARD guard(g_configLock);
    const cJSON* jsonChannels = jsonGetItem(g_jsonConfig, "channels");
    const int nChannels = std::max(jsonGetArraySize(jsonChannels), 0);
    /* Only a post that adds or removes channels moves them to other indices. */
    const bool bMayMove = nChannels != nChannelsBefore;
    bool abStop[RUXO_MAX_CHANNELS];
    for (int j = 0; j < RUXO_MAX_CHANNELS; j++) {
        abStop[j] = j >= nChannels || (bMayMove && ruxoGetChannelState(j) != RUXO_STATE_IDLE &&
                                       !runsChannel(j, jsonGetArrayItem(jsonChannels, j)));
    }
    /* A channel whose transcoder is stopped here because it moved starts again in its new place,
     * whether that index was busy or idle, once the index is idle (otherwise, with automatic
     * restart off, a channel that ran would stay dead after a removal or an insertion above it). */
    for (int j = 0; j < RUXO_MAX_CHANNELS; j++) {
        if (!abStop[j] || ruxoGetChannelState(j) == RUXO_STATE_IDLE)
            continue;
        for (int i = 0; i < nChannels && i < RUXO_MAX_CHANNELS; i++) {
            const cJSON* jsonNew = jsonGetArrayItem(jsonChannels, i);
            /* Not where the same channel runs on (two alike) */
            const bool bRunsThere = !abStop[i] && ruxoGetChannelState(i) != RUXO_STATE_IDLE && runsChannel(i, jsonNew);
            if (i != j && !bRunsThere && runsChannel(j, jsonNew)) {
                s_bMovedInto[i] = true;
                break;
            }
        }
    }
    for (int j = 0; j < RUXO_MAX_CHANNELS; j++) {
        if (abStop[j])
            stopAsRemoved(j);
    }
}

/* ---- pending restarts ------------------------------------------------------------------------ */

static std::atomic<RUXO_RESTART_CANCEL> s_fnRestartCancel{nullptr};

void ruxoSetRestartCancel(RUXO_RESTART_CANCEL fnCancel)
{
    s_fnRestartCancel.store(fnCancel);
}

void ruxoCancelRestart(int iChannel)
{
    RUXO_RESTART_CANCEL fnCancel = s_fnRestartCancel.load();
    if (fnCancel != nullptr && iChannel >= 0 && iChannel < RUXO_MAX_CHANNELS)
        fnCancel(iChannel);
}

void ruxoCancelRestartsFor(const cJSON* jsonNew)
{
    CONFIG_GUARD guard(g_configLock);
    const cJSON* jsonOld = jsonGetItem(g_jsonConfig, "channels");
    const cJSON* jsonNewChannels = jsonGetItem(jsonNew, "channels");
    const int nOld = std::min(jsonGetArraySize(jsonOld), (int)RUXO_MAX_CHANNELS);
    for (int i = 0; i < nOld; i++) {
        const cJSON* jsonNewChannel = jsonGetArrayItem(jsonNewChannels, i);
        if (jsonNewChannel == nullptr || !getJsonBool(jsonNewChannel, "enable") ||
            !sameChannel(jsonGetArrayItem(jsonOld, i), jsonNewChannel))
            ruxoCancelRestart(i);
    }
}

void ruxoStopAllChannels(void)
{
    for (int i = 0; i < RUXO_MAX_CHANNELS; i++) {
        CONFIG_GUARD guard(g_configLock);
        if (ruxoGetChannelState(i) != RUXO_STATE_IDLE)
            ruxoStopChannel(i, 0);
    }
}

/* ---- supervision step ------------------------------------------------------------------------ */

RUXO_CHANNEL_STEP ruxoSuperviseChannel(RUXO_CHANNEL_WALK* pWalk, int iChannel, BOOL bFolderMayMove,
                                       const volatile sig_atomic_t* pbQuit, int* pnAutoRestart)
{
    CONFIG_GUARD guard(g_configLock);
    if (pbQuit != nullptr && *pbQuit) /* a signal that arrived while we waited for the lock */
        return RUXO_STEP_END;
    /* The walk follows the "channels" array forward from the item it found last; only when the
     * tree was replaced meanwhile is a channel looked up afresh by its index. */
    if (pWalk->iAt < 0 || pWalk->ulGeneration != ruxoConfigGeneration()) {
        pWalk->jsonAt = ruxoChannelAt(iChannel);
        pWalk->iAt = iChannel;
        pWalk->ulGeneration = ruxoConfigGeneration();
    }
    for (; pWalk->jsonAt != nullptr && pWalk->iAt < iChannel; pWalk->iAt++)
        pWalk->jsonAt = pWalk->jsonAt->next;
    const cJSON* jsonChannel = pWalk->jsonAt;
    if (jsonChannel == nullptr) /* no channel at iChannel, and so none at a later index either */
        return RUXO_STEP_END;

    /* The walk passed over busy channels already; a start from another thread may have come
     * before our lock. Under it the channel stays as it is: a start under way counts as busy
     * from the moment it took the lock, and only the daemon's thread reaps. */
    if (ruxoGetChannelState(iChannel) != RUXO_STATE_IDLE)
        return RUXO_STEP_NONE;
    /* A channel that a post moved here, stopping what ran here, starts at once: otherwise, with
     * automatic restart off, a channel that ran would stay dead after a removal above it. The
     * mark serves once, enabled or not. */
    bool bMovedHere = false;
    if (iChannel >= 0 && iChannel < RUXO_MAX_CHANNELS) {
        bMovedHere = s_bMovedInto[iChannel];
        s_bMovedInto[iChannel] = false;
    }
    if (!getJsonBool(jsonChannel, "enable"))
        return RUXO_STEP_NONE;
    if (bMovedHere)
        return RUXO_STEP_RESUME;

    const int nAutoRestart = getJsonInt(jsonGetItem(g_jsonConfig, "global"), "autoRestart");
    const std::string strUrl = getJsonString(jsonGetArrayItem(sourcesOf(jsonChannel), 0), "url");
    if (isDirectory(strUrl.c_str())) {
        /* The caller holds back the next file for a while after a start that failed, or it would
         * be logged and its playlist saved on every pass. The start moves the playlist. */
        if (!bFolderMayMove || iChannel < 0 || iChannel >= RUXO_PLAYLISTS)
            return RUXO_STEP_NONE;
        return RUXO_STEP_START;
    }
    /* A negative delay never restarts: such a timer could not be armed. */
    if (nAutoRestart <= 0)
        return RUXO_STEP_NONE;
    *pnAutoRestart = nAutoRestart;
    return RUXO_STEP_RESTART;
}

/* ---- status text ----------------------------------------------------------------------------- */

/* Writes a number that is not negative in decimal at p, with leading zeros up to nMinDigits
 * ("%0*d"), never past pEnd; returns the end of what was written. */
static char* putNumber(char* p, char* pEnd, int nValue, int nMinDigits = 1)
{
    int nDigits = 1;
    for (int n = nValue; n >= 10; n /= 10)
        nDigits++;
    for (; nDigits < nMinDigits && p < pEnd; nDigits++)
        *p++ = '0';
    std::to_chars_result r = std::to_chars(p, pEnd, nValue);
    return r.ec == std::errc() ? r.ptr : p;
}

/* Writes a literal at p when it fits before pEnd; returns the end of what was written. */
template <size_t N>
static char* putText(char* p, char* pEnd, const char (&sz)[N])
{
    if ((size_t)(pEnd - p) < N - 1)
        return p;
    memcpy(p, sz, N - 1);
    return p + (N - 1);
}

#define RUXO_COUNTERS_CCH 64 /* at most "596523:14:07   2147483647fps@2147483647Kbps" */

/* Writes the counters' status text into sz (RUXO_COUNTERS_CCH characters, no NUL): the time, the
 * frame rate and the bit rate, each only when it is 0 or more; returns its length. */
static size_t countersText(char* sz, int nTime, int nFPS, int nBitrate)
{
    char* p = sz;
    char* pEnd = sz + RUXO_COUNTERS_CCH;
    if (nTime >= 0) { /* "%02d:%02d:%02d   " */
        p = putNumber(p, pEnd, nTime / 3600, 2);
        p = putText(p, pEnd, ":");
        p = putNumber(p, pEnd, (nTime % 3600) / 60, 2);
        p = putText(p, pEnd, ":");
        p = putNumber(p, pEnd, nTime % 60, 2);
        p = putText(p, pEnd, "   ");
    }
    if (nFPS >= 0) {
        p = putNumber(p, pEnd, nFPS);
        p = putText(p, pEnd, "fps");
    }
    if (nBitrate >= 0) {
        p = putText(p, pEnd, "@");
        p = putNumber(p, pEnd, nBitrate);
        p = putText(p, pEnd, "Kbps");
    }
    return (size_t)(p - sz);
}

/* Channel i's counters' text as its status last wrote it, with the counters it came from: a
 * transcoder reports a few times a second, the page asks far more often. Guarded by
 * g_configLock. */
struct COUNTERS_TEXT {
    bool bMade;
    int nTime;
    int nFPS;
    int nBitrate;
    size_t cch;
    char sz[RUXO_COUNTERS_CCH];
};
static COUNTERS_TEXT s_countersTexts[RUXO_MAX_CHANNELS];

void ruxoGetChannelStatus(int iChannel, LPTSTR tszStatus, size_t cchStatus)
{
    CONFIG_GUARD guard(g_configLock);
    ruxoGetChannelStatusOf(iChannel, ruxoChannelAt(iChannel), tszStatus, cchStatus);
}

void ruxoGetChannelStatusOf(int iChannel, const cJSON* jsonChannel, LPTSTR tszStatus, size_t cchStatus)
{
    if (tszStatus == nullptr || cchStatus == 0)
        return;
    if (sourceIsFolder(iChannel, statusUrl(iChannel, jsonChannel))) {
        /* A folder source shows the name of the file it plays. */
        if (iChannel < 0 || iChannel >= RUXO_PLAYLISTS)
            return;
        LPCTSTR tszCurFile = g_ruxoPlaylists[iChannel].GetCurFile();
        if (tszCurFile == nullptr)
            return;
        const char* pszSlash = strrchr(tszCurFile, '/');
        if (pszSlash == nullptr)
            return;
        ruxoCopyText(tszStatus, cchStatus, pszSlash + 1, strlen(pszSlash + 1));
        return;
    }

    /* The time (in place of the caller's text), then the frame rate, then the bit rate, each only
     * once the transcoder has reported it. */
    int nTime, nFPS, nBitrate;
    ruxoGetStreamProgress(iChannel, &nTime, &nFPS, &nBitrate);
    if (nTime < 0 && nFPS < 0 && nBitrate < 0)
        return;
    char szOwn[RUXO_COUNTERS_CCH];
    const char* szNumbers = szOwn;
    size_t cchNumbers;
    if (iChannel >= 0 && iChannel < RUXO_MAX_CHANNELS) {
        COUNTERS_TEXT& made = s_countersTexts[iChannel];
        if (!made.bMade || made.nTime != nTime || made.nFPS != nFPS || made.nBitrate != nBitrate) {
            made.cch = countersText(made.sz, nTime, nFPS, nBitrate);
            made.nTime = nTime;
            made.nFPS = nFPS;
            made.nBitrate = nBitrate;
            made.bMade = true;
        }
        szNumbers = made.sz;
        cchNumbers = made.cch;
    } else {
        cchNumbers = countersText(szOwn, nTime, nFPS, nBitrate);
    }
    if (nTime >= 0) {
        ruxoCopyText(tszStatus, cchStatus, szNumbers, cchNumbers);
        return;
    }
    /* No time yet: the numbers follow the caller's text. */
    std::string strText(tszStatus, strnlen(tszStatus, cchStatus));
    strText.append(szNumbers, cchNumbers);
    ruxoCopyText(tszStatus, cchStatus, strText.data(), strText.size());
}
