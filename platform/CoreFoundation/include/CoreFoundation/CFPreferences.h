#pragma once
// Preferences: values of property-list types under keys, in domains named by application, user and host.
//
// Domains live in this process; a value set is seen by every later read. When OVREL_SIM_PREFERENCES names a
// folder, a domain starts from the file "<application>.<user>.<host>.json" there ("user" is "CurrentUser" or
// "AnyUser", "host" "CurrentHost" or "AnyHost") and CFPreferencesSynchronize writes it back, so that another
// process (a test, a demo) can set or inspect what this one uses. Each set and synchronisation is appended to
// the file OVREL_SIM_JOURNAL, when set, as "preferences set <app> <key> <value or (none)>" and
// "preferences synchronize <app>".

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

using CFPropertyListRef = CFTypeRef;

const CFStringRef& CFPreferencesCurrentUser();
const CFStringRef& CFPreferencesAnyUser();
const CFStringRef& CFPreferencesCurrentHost();
const CFStringRef& CFPreferencesAnyHost();
const CFStringRef& CFPreferencesAnyApplication();
const CFStringRef& CFPreferencesCurrentApplication();
#define kCFPreferencesCurrentUser (CFPreferencesCurrentUser())
#define kCFPreferencesAnyUser (CFPreferencesAnyUser())
#define kCFPreferencesCurrentHost (CFPreferencesCurrentHost())
#define kCFPreferencesAnyHost (CFPreferencesAnyHost())
#define kCFPreferencesAnyApplication (CFPreferencesAnyApplication())
#define kCFPreferencesCurrentApplication (CFPreferencesCurrentApplication())

// A null value removes the key.
void CFPreferencesSetValue(const CFStringRef& key, const CFPropertyListRef& value, const CFStringRef& applicationID,
                           const CFStringRef& userName, const CFStringRef& hostName);
// The value of exactly that domain, or null.
CFPropertyListRef CFPreferencesCopyValue(const CFStringRef& key, const CFStringRef& applicationID,
                                         const CFStringRef& userName, const CFStringRef& hostName);
// The first value found in the application's search list: current user before any user, then within each
// the application before any application, then the current host before any host.
CFPropertyListRef CFPreferencesCopyAppValue(const CFStringRef& key, const CFStringRef& applicationID);
// That value as a boolean: a boolean, a number (non-zero is true) or the texts "true"/"yes"/"false"/"no" in
// any case. False for none or any other value, with *keyExistsAndHasValidFormat (when given) telling which.
Boolean CFPreferencesGetAppBooleanValue(const CFStringRef& key, const CFStringRef& applicationID,
                                        Boolean* keyExistsAndHasValidFormat);
// Writes the domain out (see above); true unless the file cannot be written.
Boolean CFPreferencesSynchronize(const CFStringRef& applicationID, const CFStringRef& userName,
                                 const CFStringRef& hostName);

namespace cftesting {
// Forgets every domain, so that the next use reads OVREL_SIM_PREFERENCES again.
void resetPreferences();
} // namespace cftesting
