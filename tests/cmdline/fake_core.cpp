/* fake_core.cpp -- the recording stand-in for the engine core used by the command-line unit tests and
 * the fuzz target of the channel start. */
#include "fake_core.h"

#include <string.h>

// Stands in for the engine core: fixed slot records and a settings record that tests change
// directly, reached by the command-line code through the same names as the real core. A start runs
// as a claim, then either a start or an unclaim. _ruxoClaimSlot marks the slot as starting and
// fixes whether it will run or preview. _ruxoStartProc records the line in g_fakeStarts and sets
// the slot state only when g_fakeStartResult is 0. ruxoLog appends text to g_fakeLog.
// fakeEngineReset has to run before each test, because it zeroes the slots and clears both records
// and both switches.
RUXO_GLOBAL g_cfg;
std::recursive_mutex g_engineMutex;
// Backing storage for g_procChannels; fakeEngineReset zeroes it before each test.
static RUXO_PROC_CTX s_slots[RUXO_MAX_SLOTS];
RUXO_PROC_CTX* g_procChannels = s_slots;

std::vector<std::string> g_fakeLog;
std::vector<FakeStart> g_fakeStarts;
bool g_fakeLogFails = false;
// _ruxoStartProc returns this unchanged, so a test can set a code such as -13 and see it come back
// from a start.
int g_fakeStartResult = 0;

void fakeEngineReset(int slots, int logLevel, const char* dataPath)
{
    memset(s_slots, 0, sizeof s_slots);
    /* Field by field: the settings record holds atomics, which memset must not touch. */
    g_cfg.bInit = TRUE;
    g_cfg.nMaxChannels = slots;
    g_cfg.nLogLevel = logLevel;
    g_cfg.nCPUs = 0;
    g_cfg.nCpuPerChannel = 0;
    g_cfg.fnAppCallback = nullptr;
    for (RUXO_CPU_USAGE& u : g_cfg.cpuUsage) {
        u.last_load = u.last_total = 0;
        u.load_pct = 0;
    }
    snprintf(g_cfg.szfnFfmpeg, sizeof g_cfg.szfnFfmpeg, "/opt/ruxod/ruxod.so");
    memset(g_cfg.szfnFfserver, 0, sizeof g_cfg.szfnFfserver);
    snprintf(g_cfg.szDataPath, sizeof g_cfg.szDataPath, "%s", dataPath);
    g_fakeLog.clear();
    g_fakeStarts.clear();
    g_fakeLogFails = false;
    g_fakeStartResult = 0;
}

int ruxoLog(int iChannel, int bTimestamp, const char* szLog)
{
    (void)iChannel;
    (void)bTimestamp;
    if (!g_cfg.bInit)
        return -1;
    // Level 0 reports success without recording anything, so g_fakeLogFails only has an effect
    // while logging is on.
    if (g_cfg.nLogLevel == 0)
        return 0;
    if (g_fakeLogFails)
        return -1;
    g_fakeLog.push_back(szLog);
    return 0;
}

int _ruxoClaimSlot(int iChannel, int bPreview, RUXO_CLAIM* pClaim)
{
    if (!g_cfg.bInit)
        return RUXO_ERR_NOT_INIT;
    if (iChannel < 0 || iChannel >= g_cfg.nMaxChannels)
        return RUXO_ERR_CHANNEL;
    RUXO_PROC_CTX* pProc = &g_procChannels[iChannel];
    // A slot is free only when it is idle and not starting, so a second claim made before the
    // start or unclaim gets RUXO_ERR_BUSY.
    if (pProc->state != RUXO_STATE_IDLE || pProc->bStarting)
        return RUXO_ERR_BUSY;
    pProc->bStarting = true;
    pProc->nStartState = bPreview ? RUXO_STATE_PREVIEW : RUXO_STATE_RUNNING;
    pClaim->strExe = g_cfg.szfnFfmpeg;
    return RUXO_OK;
}

void _ruxoUnclaimSlot(int iChannel, const RUXO_CLAIM& claim)
{
    (void)claim;
    g_procChannels[iChannel].bStarting = false;
}

int _ruxoStartProc(int iChannel, const RUXO_CLAIM& claim, const char* szArg)
{
    (void)claim;
    RUXO_PROC_CTX* pProc = &g_procChannels[iChannel];
    g_fakeStarts.push_back({iChannel, szArg, pProc->nStartState == RUXO_STATE_PREVIEW ? 1 : 0});
    pProc->bStarting = false;
    // After a failed start the slot keeps its earlier state, but bStarting is already cleared, so
    // the same slot can be claimed again.
    if (g_fakeStartResult == 0)
        pProc->state = pProc->nStartState;
    return g_fakeStartResult;
}

/* The slot getters and the stop of the real core, on the fake slots (no child to signal). */
static bool fakeSlot(int iChannel)
{
    return g_cfg.bInit && iChannel >= 0 && iChannel < g_cfg.nMaxChannels;
}

RUXO_CHANNEL_STATE ruxoGetState(int iChannel)
{
    return fakeSlot(iChannel) ? g_procChannels[iChannel].state : RUXO_STATE_IDLE;
}

void ruxoStop(int iChannel, int nStopMode)
{
    (void)nStopMode;
    if (fakeSlot(iChannel) && g_procChannels[iChannel].state != RUXO_STATE_IDLE)
        g_procChannels[iChannel].state = RUXO_STATE_STOPPING;
}

void ruxoStopWithin(int iChannel, int nSeconds)
{
    (void)nSeconds;
    ruxoStop(iChannel, 0);
}

void ruxoGetStreamProgress(int iChannel, int* pnSec, int* pnFPS, int* pnKbps)
{
    const bool bSlot = fakeSlot(iChannel);
    *pnSec = bSlot ? g_procChannels[iChannel].nStreamingSec : -1;
    *pnFPS = bSlot ? g_procChannels[iChannel].nFPS : -1;
    *pnKbps = bSlot ? g_procChannels[iChannel].nBitrate : -1;
}
