#pragma once
// Whether this process is trusted to use the accessibility service. Linux has no such trust: it is
// simulated. OVREL_SIM_ACCESSIBILITY "denied" (or "untrusted") makes the process untrusted; anything else,
// and no value, trusts it. Asking with the prompt option while untrusted counts as showing the system's
// prompt: it is recorded (and appended to the file OVREL_SIM_JOURNAL as "prompt accessibility"), and the
// answer stays untrusted, as the user decides later in the settings.

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <optional>

// The options key: a CFBoolean, true to prompt when the process is not trusted.
const CFStringRef& AXTrustedCheckOptionPromptKey();
#define kAXTrustedCheckOptionPrompt (AXTrustedCheckOptionPromptKey())

Boolean AXIsProcessTrusted();
// Null options ask without prompting.
Boolean AXIsProcessTrustedWithOptions(const CFDictionaryRef& options);

namespace ax::testing {
// Replaces the simulated trust until called again with nothing.
void setProcessTrusted(std::optional<bool> trusted);
// Prompts shown since the last reset.
int promptCount();
void resetPrompts();
} // namespace ax::testing
