/* ruxo_channel.h -- channel start, preview, stop, state and status, read from the configuration
 * tree at the moment of the call (ruxo_channel.cpp), and what the web API asks of the tree and the
 * channels together (ruxo_channel_web.cpp). Every function takes g_configLock itself. */
#ifndef RUXO_CHANNEL_H
#define RUXO_CHANNEL_H

#include <signal.h>
#include <stddef.h>

#include <cjson/cJSON.h>

#include <functional>
#include <string>

#include "PlayList.h"
#include "ruxo_config.h"
#include "ruxo.h"
#include "tchar.h"

#define RUXO_PREVIEW_PORT 9527

extern CPlayList g_ruxoPlaylists[64];

/* The engine's URL tests on narrow text. */
BOOL isRtmpUrl(LPCTSTR tszUrl);
BOOL isStreamUrl(LPCTSTR tszUrl);
/* Builds target iTarget of a channel's "output": its destination name into strTarget and its option
 * items appended to strTargetParam (which may already hold the mux bit-rate item). jsonOutput points
 * into the tree, so the caller holds g_configLock. */
void MakeTarget(const std::string& strSourceParam, std::string& strTarget, std::string& strTargetParam,
                const cJSON* jsonOutput, int iTarget);
/* Item iChannel of the tree's "channels", or null when the tree does not hold it; valid only under
 * the caller's g_configLock. */
cJSON* ruxoChannelAt(int iChannel);
/* Who asks for a start, and so what it may start. */
typedef enum {
    RUXO_START_ASKED,    /* an operator's own request: "enable" is not looked at (the web route
                          * sets it itself) */
    RUXO_START_ENABLED,  /* the start-up's and a restart timer's: only while "enable" is true */
    RUXO_START_NEXT_FILE /* the supervision pass's: only while "enable" is true, and a folder
                          * source moves to its next file first (back to the first at the end of
                          * the list only while "autoRestart" is above 0) */
} RUXO_START_MODE;
/* Starts channel iChannel, which is also its engine slot: the decision ("enable", an idle
 * channel), a folder's move and the copy of the records are one hold of g_configLock, so a stop
 * acknowledged before that hold is never undone by this start. RUXO_OK; RUXO_ERR_CHANNEL when
 * the tree holds no such channel; RUXO_ERR_DISABLED when nMode needs "enable" and it is not true;
 * RUXO_ERR_BUSY when the channel is not idle; RUXO_ERR_START when the start ran out of memory
 * half-way (nothing left starting); or the engine's result. */
int ruxoStartChannelAs(int iChannel, RUXO_START_MODE nMode);
/* An operator's start: ruxoStartChannelAs with RUXO_START_ASKED. */
int ruxoStartChannel(int iChannel);
int ruxoPreviewChannel(int iChannel);
void ruxoStopChannel(int iChannel, int nStopMode);
RUXO_CHANNEL_STATE ruxoGetChannelState(int iChannel);
/* After a new configuration has been installed, whose tree had nChannelsBefore channels before:
 * stops the transcoder of every channel index that the tree no longer holds and, when the number
 * of channels changed, of every busy index whose running channel (the sources and targets its
 * last start was made from) differs from the channel now at that index; gracefully, and by force
 * once RUXO_REMOVED_STOP_SECONDS have passed (no stop request can reach a channel that is gone or
 * moved, and the next channel in that place would meet a busy slot). A channel that moved into
 * an index stopped this way starts there at once when the index is idle, whatever "autoRestart"
 * says (ruxoSuperviseChannel). The same number of channels changes nothing that runs: an edit
 * takes effect at the channel's next start. */
#define RUXO_REMOVED_STOP_SECONDS 5
void ruxoStopRemovedChannels(int nChannelsBefore);

/* The daemon's hook that cancels channel iChannel's pending restart. The timer mutex is a leaf, so
 * the channel layer calls it under g_configLock. Registered once at start-up (null: none). */
typedef void (*RUXO_RESTART_CANCEL)(int iChannel);
void ruxoSetRestartCancel(RUXO_RESTART_CANCEL fnCancel);
/* Cancels channel iChannel's pending restart, if the hook is registered: a stop from the web. */
void ruxoCancelRestart(int iChannel);
/* Before a posted tree jsonNew replaces the running one (the caller holds g_configLock): cancels
 * the pending restart of every channel that jsonNew removes, disables or replaces (another
 * channel, by its sources and targets, at that index). */
void ruxoCancelRestartsFor(const cJSON* jsonNew);
/* Gives every channel that is not idle a graceful stop, in index order, each under a hold of
 * g_configLock of its own. */
void ruxoStopAllChannels(void);

/* Where a walk over the channels in index order stands between two of its steps, each of which
 * holds g_configLock for itself: the "channels" item it found last, valid while the tree has not
 * been replaced since (ruxoConfigGeneration). Only the channel layer looks inside it, under the
 * lock. Every walk starts with a fresh one and asks for its channels in rising order. */
typedef struct RUXO_CHANNEL_WALK_TAG {
    const cJSON* jsonAt = nullptr;
    int iAt = -1;
    unsigned long ulGeneration = 0;
} RUXO_CHANNEL_WALK;
/* What a supervision step asks of its caller. */
typedef enum {
    RUXO_STEP_NONE,    /* nothing for this channel */
    RUXO_STEP_START,   /* start it now with ruxoStartChannelAs(RUXO_START_NEXT_FILE) */
    RUXO_STEP_RESUME,  /* it ran before a post moved it here: start it now (RUXO_START_ENABLED) */
    RUXO_STEP_RESTART, /* arm the channel's restart in *pnAutoRestart seconds (above 0) */
    RUXO_STEP_END      /* no channel at this index nor at a later one, or *pbQuit is set: stop */
} RUXO_CHANNEL_STEP;
/* One channel's step of the daemon's supervision pass, under one hold of g_configLock: a channel
 * whose "enable" is true and whose state is idle is to be started at once when it moved into an
 * index that a post stopped for it (ruxoStopRemovedChannels; once) or when its source is a folder
 * (when bFolderMayMove; the start moves it to its next file), or, with any other source, to be
 * restarted after "autoRestart" seconds when that is above 0. The step changes nothing but that
 * mark: the start decides again in its own hold. pbQuit (may be null) is looked at once the lock
 * is held: set, the step does nothing and ends the walk. */
RUXO_CHANNEL_STEP ruxoSuperviseChannel(RUXO_CHANNEL_WALK* pWalk, int iChannel, BOOL bFolderMayMove,
                                       const volatile sig_atomic_t* pbQuit, int* pnAutoRestart);

/* Writes a running channel's status text into tszStatus (cchStatus characters, NUL included), over
 * the text there or after it; leaves the buffer unchanged when there is nothing to report. */
void ruxoGetChannelStatus(int iChannel, LPTSTR tszStatus, size_t cchStatus);
/* The same for a caller that walks the channels itself: jsonChannel is item iChannel of
 * "channels" (null when there is none), valid only under the caller's g_configLock. */
void ruxoGetChannelStatusOf(int iChannel, const cJSON* jsonChannel, LPTSTR tszStatus, size_t cchStatus);

/* ---- what the web API asks (ruxo_channel_web.cpp) ---------------------------------------------
 * The router holds the web mutex around each of these, and the tree is replaced only under it. */

#define RUXO_STATUS_CCH 100 /* a running channel's status text, NUL included */

/* One entry of the status reply: channel iChannel's state and, for a running one, its status text:
 * a whole buffer of RUXO_STATUS_CCH characters ending in a NUL, which held "RUNNING" before the
 * channel layer wrote it (null for every other state). */
typedef std::function<void(int iChannel, RUXO_CHANNEL_STATE nState, const char* szStatus)> RUXO_STATUS_ENTRY;
/* The channel part of the status reply: fnEntry for each channel of the list that the status shows
 * (ruxoValidChannels), in order, all of them under one hold of g_configLock and of the engine's
 * slots, so that it composes text only. szVersion gets the version of the configuration that the
 * list comes from (ruxoGetConfigVersion, "" without one). */
void ruxoWalkChannelStatus(const RUXO_STATUS_ENTRY& fnEntry, char szVersion[RUXO_CONFIG_VERSION_CCH]);

/* The channel actions of the web API. */
typedef enum {
    RUXO_ACTION_NONE, /* an unknown action: nothing is done */
    RUXO_ACTION_START,
    RUXO_ACTION_STOP,
    RUXO_ACTION_PREVIEW
} RUXO_CHANNEL_ACTION;
/* An action on channel iChannel (counted from 0): FALSE, and nothing done, when the tree's
 * "channels" holds no such item. A start starts an idle channel and then sets its "enable" (also
 * after a failed start: the daemon's loop keeps trying); a stop clears "enable", cancels the
 * channel's pending restart and then stops a running or previewing channel gracefully and a
 * stopping one by force; a preview previews an idle
 * channel and leaves "enable" alone. *pnResult gets the start's result: RUXO_OK for every other
 * action (a failed preview is not reported) and for a start of a channel that was not idle. */
BOOL ruxoChannelAction(int iChannel, RUXO_CHANNEL_ACTION nAction, int* pnResult);

/* What a posted configuration came to. */
typedef enum {
    RUXO_POST_INSTALLED, /* saved and installed: the running configuration */
    RUXO_POST_REFUSED,   /* no configuration, or refused by its check: nothing changed */
    RUXO_POST_NOT_SAVED, /* it could not be saved: nothing changed */
    RUXO_POST_CHANGED    /* meant for a version of the configuration that is no longer the running one */
} RUXO_POST_RESULT;
typedef struct RUXO_POSTED_CONFIG_TAG {
    std::string strReason;                   /* refused, not saved or changed: why, in a short line */
    std::string strText;                     /* installed: the text saved (what the file now holds) */
    BOOL bServerChanged;                     /* installed: the port or a TLS setting differs from the tree before */
    std::string strPass;                     /* installed: its login password */
    char szVersion[RUXO_CONFIG_VERSION_CCH]; /* installed: its version (ruxoGetConfigVersion) */
} RUXO_POSTED_CONFIG;
/* The poster's condition on the running configuration, given its version ("" while there is none):
 * whether the post was meant for it. */
typedef std::function<bool(const char* szVersion)> RUXO_VERSION_MATCH;
/* The poster's own check of a configuration that parsed, given the settings of the new tree and of
 * the running one: why it is refused, "" to take it. */
typedef std::function<std::string(const RUXO_WEB_SETTINGS& newSettings, const RUXO_WEB_SETTINGS& oldSettings)>
    RUXO_CONFIG_CHECK;
/* Replaces the configuration with a posted text of cchText bytes (then a NUL), all or nothing,
 * under one hold of g_configLock: the post is turned away (RUXO_POST_CHANGED) when fnMatch (may be
 * empty: any configuration) does not take the running configuration's version; the new tree is
 * built (ruxoBuildConfig), refused when the text holds a "\u0000" escape (ruxoNulEscapeProblem),
 * when it holds neither "global" nor "channels" or when fnCheck (may be empty) refuses it, and
 * saved before it replaces the running one (cancelling the pending restarts that it makes void,
 * ruxoCancelRestartsFor); then the channels it removed or moved are stopped
 * (ruxoStopRemovedChannels) and the engine's log level set from its "log". Starts no channel. */
RUXO_POST_RESULT ruxoPostConfig(const char* szText, size_t cchText, const RUXO_VERSION_MATCH& fnMatch,
                                const RUXO_CONFIG_CHECK& fnCheck, RUXO_POSTED_CONFIG* pPosted);

#endif
