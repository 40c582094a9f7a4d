/* The core as a library: the flat C interface of libquarl.so.
 *
 * A host fills the five callback slots once, before its first call of an
 * export that may use them, and then drives the core with these functions
 * from any of its threads:
 *
 *   resultFunc = on_result;              // (object, text): one answer
 *   releaseObjectFunc = on_release;      // (object): the core is done with it
 *   freeStringFunc = free;               // texts the core took from the host
 *   protectFunc = on_protect;            // TUN hand-off only
 *   resolveProcessFunc = on_resolve;     // TUN hand-off only
 *   quickSetup(box, strdup("{\"home-dir\":\"/var/lib/quarl\"}"), strdup("{}"));
 *   invokeAction(box2, strdup("{\"id\":\"1\",\"method\":\"getIsInit\"}"));
 *
 * Texts:
 * - `char *` arguments of invokeAction, quickSetup, startTUN and updateDns
 *   are taken by the core, which frees them through freeStringFunc;
 * - `const char *` arguments stay the caller's;
 * - texts returned by patchConfig, validateRule, getTraffic and
 *   getTotalTraffic are allocated with malloc; release them with
 *   freeCString (or free);
 * - the text handed to resultFunc is valid during that call only.
 *
 * Answers: every invokeAction is answered exactly once through resultFunc,
 * followed by one releaseObjectFunc on the same object. quickSetup answers
 * once and never releases its object. Events go to the object given to
 * setEventListener and never release it; that object is released when it is
 * replaced or cleared, once no event call holds it any more.
 */
#ifndef QUARL_H
#define QUARL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*quarl_protect_func)(void *object, int32_t fd);
typedef char *(*quarl_resolve_process_func)(void *object, int32_t protocol,
                                            const char *source, const char *target,
                                            int32_t uid);
typedef void (*quarl_release_object_func)(void *object);
typedef void (*quarl_free_string_func)(char *text);
typedef void (*quarl_result_func)(void *object, const char *text);

/* The host's callbacks. */
extern quarl_protect_func protectFunc;
extern quarl_resolve_process_func resolveProcessFunc;
extern quarl_release_object_func releaseObjectFunc;
extern quarl_free_string_func freeStringFunc;
extern quarl_result_func resultFunc;

void setURLTestLimit(int32_t limit);
void startTrafficStats(const char *folder);
void stopTrafficStats(void);
void flushTrafficStats(void);
void resetTrafficStats(void);
void setTrafficStatsTimeZone(const char *zone, int32_t offset_seconds);
void setTrafficStatsNetwork(const char *network);
void setMemoryLimit(int64_t bytes);
int32_t setGCPercent(int32_t percent);
char *patchConfig(const char *profile, const char *options);
void freeCString(char *text);
char *validateRule(const char *type, const char *payload, const char *target);
void stopProxyProviders(void);
void invokeAction(void *object, char *action);
bool startTUN(void *object, int32_t fd, char *stack, char *address, char *dns);
void quickSetup(void *object, char *init_params, char *setup_params);
void setEventListener(void *object);
char *getTotalTraffic(bool proxy_only);
char *getTraffic(bool proxy_only);
void stopTun(void);
void suspend(bool suspended);
void forceGC(void);
void updateDns(char *servers);

#ifdef __cplusplus
}
#endif

#endif /* QUARL_H */
