/*
 * Maps each case to its text through ns::caseDescription; any other value reads "unknown".
 */
#include "recorder/WindowManagerError.h"

std::string WindowManagerError::description() const {
    switch (case_) {
    case Case::noWindowInfo:
        return ns::caseDescription("noWindowInfo");
    case Case::screenshotError:
        return ns::caseDescription("screenshotError");
    }
    return "unknown";
}
