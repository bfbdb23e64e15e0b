/* ruxo_json_items.h -- what the daemon tests read out of the daemon's JSON replies: one item of
 * each entry of a reply's "channels" list (the states of the status reply, the "enable" of a
 * configuration's channels). Header-only, over cJSON. */
#ifndef RUXO_JSON_ITEMS_H
#define RUXO_JSON_ITEMS_H

#include <cjson/cJSON.h>

#include <string>
#include <vector>

/* Item szKey of each entry of "channels" as text ("?" where it is no string); empty when the
 * text does not parse. */
inline std::vector<std::string> channelTexts(const std::string& strJson, const char* szKey)
{
    std::vector<std::string> out;
    cJSON* json = cJSON_Parse(strJson.c_str());
    cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(json, "channels"))
    {
        const char* sz = cJSON_GetStringValue(cJSON_GetObjectItem(item, szKey));
        out.push_back(sz != nullptr ? sz : "?");
    }
    cJSON_Delete(json);
    return out;
}

/* Item szKey of each entry of "channels" as a flag: 1 true, 0 false, -1 missing or of another
 * type; empty when the text does not parse. */
inline std::vector<int> channelFlags(const std::string& strJson, const char* szKey)
{
    std::vector<int> out;
    cJSON* json = cJSON_Parse(strJson.c_str());
    cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(json, "channels"))
    {
        const cJSON* flag = cJSON_GetObjectItem(item, szKey);
        out.push_back(cJSON_IsTrue(flag) ? 1 : cJSON_IsFalse(flag) ? 0 : -1);
    }
    cJSON_Delete(json);
    return out;
}

#endif
