/*
 * Supplies the default behaviour of errors and the text builders behind it. An error that doesn't
 * override copy is reduced to a snapshot of its answers, and one without its own localized text
 * gets a generic sentence made from domain and code.
 */
#include "Foundation/Error.h"

namespace ns {

namespace {

// What survives of an error once its dynamic type is no longer needed.
class ErrorSnapshot final : public Error {
public:
    // Calls the virtual methods while the original is still at hand, so an overridden
    // localizedDescription is kept as finished text.
    explicit ErrorSnapshot(const Error& e)
        : description_(e.description()), domain_(e.domain()), code_(e.code()), userInfo_(e.userInfo()),
          localized_(e.localizedDescription()) {}
    std::string description() const override { return description_; }
    std::string domain() const override { return domain_; }
    long code() const override { return code_; }
    UserInfo userInfo() const override { return userInfo_; }
    std::string localizedDescription() const override { return localized_; }
    std::shared_ptr<const Error> copy() const override { return std::make_shared<ErrorSnapshot>(*this); }

private:
    std::string description_;
    std::string domain_;
    long code_;
    UserInfo userInfo_;
    std::string localized_;
};

} // namespace

std::string Error::localizedDescription() const {
    return genericErrorSentence(domain(), code());
}

// The copy no longer has the subclass's dynamic type, so a cast back to that subclass fails.
std::shared_ptr<const Error> Error::copy() const {
    return std::make_shared<ErrorSnapshot>(*this);
}

std::string genericErrorSentence(std::string_view domain, long code) {
    std::string s = "The operation couldn\u2019t be completed. (";
    s += domain;
    s += " error ";
    s += std::to_string(code);
    s += ".)";
    return s;
}

// "moved" with the values "1" and "2" gives "moved(1, 2)"; without values the parentheses are left
// out.
std::string caseDescription(std::string_view caseName, std::initializer_list<std::string> renderedValues) {
    std::string s(caseName);
    if (renderedValues.size() == 0)
        return s;
    s += '(';
    bool first = true;
    for (const auto& v : renderedValues) {
        if (!first)
            s += ", ";
        first = false;
        s += v;
    }
    s += ')';
    return s;
}

} // namespace ns
