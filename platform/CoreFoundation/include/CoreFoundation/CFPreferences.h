#pragma once
// Preferences: property-list values by key in domains named by an application ID, a user and a host.
//
// There is one user and one host here; "any user" and "any host" domains are kept apart from the current
// ones all the same. Values written are seen by this process at once; CFPreferencesSynchronize writes the
// domain to disk and reads back what other processes wrote there. Files live in OVREL_PREFERENCES_DIR, else
// $XDG_CONFIG_HOME/ovrel/preferences, else $HOME/.config/ovrel/preferences, one per domain. Booleans,
// numbers, strings and dates are kept; other values only in memory.

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

using CFPropertyListRef = CFTypeRef;

const CFStringRef& CFPreferencesCurrentUser();
const CFStringRef& CFPreferencesAnyUser();
const CFStringRef& CFPreferencesCurrentHost();
const CFStringRef& CFPreferencesAnyHost();
const CFStringRef& CFPreferencesCurrentApplication();
const CFStringRef& CFPreferencesAnyApplication();
#define kCFPreferencesCurrentUser (CFPreferencesCurrentUser())
#define kCFPreferencesAnyUser (CFPreferencesAnyUser())
#define kCFPreferencesCurrentHost (CFPreferencesCurrentHost())
#define kCFPreferencesAnyHost (CFPreferencesAnyHost())
#define kCFPreferencesCurrentApplication (CFPreferencesCurrentApplication())
#define kCFPreferencesAnyApplication (CFPreferencesAnyApplication())

// A null value removes the key.
void CFPreferencesSetValue(const CFStringRef& key, const CFPropertyListRef& value, const CFStringRef& applicationID,
                           const CFStringRef& userName, const CFStringRef& hostName);
CFPropertyListRef CFPreferencesCopyValue(const CFStringRef& key, const CFStringRef& applicationID,
                                         const CFStringRef& userName, const CFStringRef& hostName);
Boolean CFPreferencesSynchronize(const CFStringRef& applicationID, const CFStringRef& userName,
                                 const CFStringRef& hostName);

// The current user's value, current host first, then any host; then the same for any application.
CFPropertyListRef CFPreferencesCopyAppValue(const CFStringRef& key, const CFStringRef& applicationID);
// A boolean, a number (non-zero is true) or a text "true"/"YES"/"1" or "false"/"NO"/"0"; anything else, or
// no value, is false with *keyExistsAndHasValidFormat false.
Boolean CFPreferencesGetAppBooleanValue(const CFStringRef& key, const CFStringRef& applicationID,
                                        Boolean* keyExistsAndHasValidFormat);
void CFPreferencesSetAppValue(const CFStringRef& key, const CFPropertyListRef& value, const CFStringRef& applicationID);
Boolean CFPreferencesAppSynchronize(const CFStringRef& applicationID);
