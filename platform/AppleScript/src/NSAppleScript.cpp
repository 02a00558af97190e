#include <AppleScript/NSAppleScript.h>

#include "AdministratorShell.h"
#include "ScriptActions.h"
#include "ShellWords.h"

#include <Foundation/Locks.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <variant>

namespace ns {

namespace {

// ---- Tokens -------------------------------------------------------------------------------------------

struct Token {
    enum Kind { Word, Text, Number, Ampersand, Open, Close } kind;
    std::string text; // a word in lower case, a decoded literal, or a number as written
};
using Line = std::vector<Token>;

// Splits the source into lines of tokens; a line break inside a string literal belongs to the literal.
std::optional<std::vector<Line>> tokenize(const std::string& source) {
    // Starts with one empty line, so lines.back() is valid from the first token on.
    std::vector<Line> lines(1);
    for (std::size_t i = 0; i < source.size();) {
        // The character classification functions need a non-negative value, which a plain char may
        // not give.
        unsigned char c = static_cast<unsigned char>(source[i]);
        if (c == '\n' || c == '\r') {
            // A "\r\n" pair adds two lines; the empty one is removed at the end.
            lines.emplace_back();
            ++i;
        } else if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '"') {
            std::string text;
            ++i;
            for (;; ++i) {
                if (i >= source.size())
                    return std::nullopt; // unterminated
                char d = source[i];
                if (d == '"')
                    break;
                if (d == '\\') {
                    // A backslash takes the next character with it, so an escaped quote does not
                    // end the literal. The five escapes below are the only ones accepted; any
                    // other refuses the script.
                    if (++i >= source.size())
                        return std::nullopt;
                    switch (source[i]) {
                    case '\\':
                        text += '\\';
                        break;
                    case '"':
                        text += '"';
                        break;
                    case 'n':
                        text += '\n';
                        break;
                    case 'r':
                        text += '\r';
                        break;
                    case 't':
                        text += '\t';
                        break;
                    default:
                        return std::nullopt;
                    }
                } else {
                    text += d;
                }
            }
            ++i;
            lines.back().push_back({Token::Text, std::move(text)});
        } else if (c == '&') {
            lines.back().push_back({Token::Ampersand, "&"});
            ++i;
        } else if (c == '(' || c == ')') {
            lines.back().push_back({c == '(' ? Token::Open : Token::Close, std::string(1, char(c))});
            ++i;
        } else if (std::isdigit(c)) {
            std::size_t start = i;
            // Takes any run of digits and dots, so "1.2.3" is one token here; the parser decides
            // which numbers it accepts.
            while (i < source.size() && (std::isdigit(static_cast<unsigned char>(source[i])) || source[i] == '.'))
                ++i;
            lines.back().push_back({Token::Number, source.substr(start, i - start)});
        } else if (std::isalpha(c) || c == '_') {
            std::string word;
            // Lower-casing makes keywords and variable names case-insensitive: "Tell" matches
            // "tell", and MyId and myid are one variable.
            while (i < source.size() && (std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '_'))
                word += char(std::tolower(static_cast<unsigned char>(source[i++])));
            lines.back().push_back({Token::Word, std::move(word)});
        } else {
            // Any other character outside a literal, a minus sign for instance, refuses the whole
            // script.
            return std::nullopt;
        }
    }
    // Blank lines carry no statement. A source of nothing but blanks ends up with no lines, which
    // compile refuses.
    std::erase_if(lines, [](const Line& l) { return l.empty(); });
    return lines;
}

// ---- Statements ---------------------------------------------------------------------------------------

struct Term {
    // For a Variable, text is the name, looked up only when the statement runs; for a Literal it
    // is the value itself.
    enum Kind { Literal, Variable } kind;
    std::string text;
    bool quotedForm = false;
};

struct RaiseWindow { // both raising forms
    // In the "set index" form both names are the block's application; in the AXRaise form the
    // script addresses System Events and owner is the process. Without a window, the front one is
    // meant.
    std::string addressedTo, owner;
    std::optional<std::string> window;
};
struct SetBundleIdentifier {
    std::string variable;
    long pid;
};
struct Delay {
    double seconds;
};
struct ShellScript {
    std::vector<Term> terms;
    bool administrator = false;
};
using Statement = std::variant<RaiseWindow, SetBundleIdentifier, Delay, ShellScript>;

constexpr const char* kSystemEvents = "System Events";

// A cursor over the tokens of one line. A method that does not match leaves the position alone, so
// alternatives can be tried in turn. The line is held by reference and must outlive the parser.
class Parser {
public:
    explicit Parser(const Line& line) : line_(line) {}

    bool word(const char* w) {
        if (at_ < line_.size() && line_[at_].kind == Token::Word && line_[at_].text == w) {
            ++at_;
            return true;
        }
        return false;
    }
    // All or nothing: when a later word differs, the position returns to the start. For "set x to
    // ..." the attempt at "set index of window" consumes "set", fails on "x" and gives it back.
    bool words(std::initializer_list<const char*> ws) {
        std::size_t start = at_;
        for (const char* w : ws)
            if (!word(w)) {
                at_ = start;
                return false;
            }
        return true;
    }
    std::optional<std::string> text() { return take(Token::Text); }
    std::optional<std::string> number() { return take(Token::Number); }
    std::optional<std::string> identifier() { return take(Token::Word); }
    bool ampersand() { return take(Token::Ampersand).has_value(); }
    bool open() { return take(Token::Open).has_value(); }
    bool close() { return take(Token::Close).has_value(); }
    // Statements must check this last, or extra tokens at the end of a line would be ignored.
    bool done() const { return at_ == line_.size(); }

private:
    std::optional<std::string> take(Token::Kind kind) {
        if (at_ < line_.size() && line_[at_].kind == kind)
            return line_[at_++].text;
        return std::nullopt;
    }
    const Line& line_;
    std::size_t at_ = 0;
};

// Parentheses may nest and surround a whole term, so (quoted form of x) parses. The operand of
// "quoted form of" must be a bare literal or variable; quoted form of (x) is refused.
std::optional<Term> parseTerm(Parser& p) {
    if (p.open()) {
        auto term = parseTerm(p);
        if (!term || !p.close())
            return std::nullopt;
        return term;
    }
    // Needs all three words; a lone "quoted" is left in place and read as a variable name.
    bool quoted = p.words({"quoted", "form", "of"});
    if (auto t = p.text())
        return Term{Term::Literal, *t, quoted};
    if (auto v = p.identifier())
        return Term{Term::Variable, *v, quoted};
    return std::nullopt;
}

// Number tokens may contain dots, so a process identifier such as "1.5" has to be turned away
// here.
bool isWholeNumber(const std::string& n) {
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

struct AppleScript::Program {
    std::vector<Statement> statements;
};

namespace {

// Returns null unless every line matches a known shape completely. The order of the branches
// matters where shapes share a first word: "set index of window" must be tried before the plain
// "set".
std::unique_ptr<AppleScript::Program> compile(const std::string& source) {
    auto lines = tokenize(source);
    if (!lines || lines->empty())
        return nullptr;
    auto program = std::make_unique<AppleScript::Program>();
    std::optional<std::string> block; // the application the open tell block addresses
    for (const auto& line : *lines) {
        Parser p(line);
        if (p.words({"tell", "application"})) {
            auto app = p.text();
            // Blocks do not nest, and the one-line tell form is refused inside a block too.
            if (!app || block)
                return nullptr;
            // A line that ends after the name opens a block; anything further must be the one-line
            // raise form.
            if (p.done()) {
                block = *app;
                continue;
            }
            if (*app != kSystemEvents || !p.words({"to", "tell", "process"}))
                return nullptr;
            auto process = p.text();
            // A missing literal is an empty optional, which compares unequal, so absence and a
            // different action are refused alike.
            if (!process || !p.words({"to", "perform", "action"}) || p.text() != std::optional<std::string>("AXRaise"))
                return nullptr;
            RaiseWindow raise{kSystemEvents, *process, std::nullopt};
            if (p.words({"of", "window"})) {
                raise.window = p.text();
                if (!raise.window)
                    return nullptr;
            }
            if (!p.done())
                return nullptr;
            program->statements.emplace_back(std::move(raise));
        } else if (p.words({"end", "tell"})) {
            if (!block || !p.done())
                return nullptr;
            block.reset();
        } else if (p.words({"set", "index", "of", "window"})) {
            auto window = p.text();
            // The number is compared as written, so "01" and "1.0" are refused along with other
            // indexes. System Events has its own raise form and cannot be the block here.
            if (!window || !p.words({"to"}) || p.number() != std::optional<std::string>("1") || !p.done() || !block ||
                *block == kSystemEvents)
                return nullptr;
            program->statements.emplace_back(RaiseWindow{*block, *block, *window});
        } else if (p.word("set")) {
            auto variable = p.identifier();
            if (!variable ||
                !p.words({"to", "bundle", "identifier", "of", "first", "process", "whose", "unix", "id", "is"}))
                return nullptr;
            auto pid = p.number();
            // At most nine digits, so the value is no larger than 999999999 and fits a long of any
            // size. Outside a block the optional is empty and compares unequal, so the statement
            // is refused there as well.
            if (!pid || !isWholeNumber(*pid) || pid->size() > 9 || !p.done() || block != kSystemEvents)
                return nullptr;
            program->statements.emplace_back(SetBundleIdentifier{*variable, std::stol(*pid)});
        } else if (p.word("delay")) {
            auto seconds = p.number();
            // "1.5" and "2" pass; "1." and "1.2.3" do not. The tokenizer already ensures that the
            // first character is a digit.
            if (!seconds || !p.done() || std::count(seconds->begin(), seconds->end(), '.') > 1 ||
                seconds->back() == '.')
                return nullptr;
            double s = std::stod(*seconds);
            // Caps a single pause at one hour.
            if (!std::isfinite(s) || s > 3600)
                return nullptr;
            program->statements.emplace_back(Delay{s});
        } else if (p.words({"do", "shell", "script"})) {
            ShellScript shell;
            // At least one text is required, and another after each ampersand, so a trailing "&"
            // refuses the script.
            do {
                auto term = parseTerm(p);
                if (!term)
                    return nullptr;
                shell.terms.push_back(std::move(*term));
            } while (p.ampersand());
            shell.administrator = p.words({"with", "administrator", "privileges"});
            if (!p.done())
                return nullptr;
            program->statements.emplace_back(std::move(shell));
        } else {
            return nullptr;
        }
    }
    // A block still open at the end of the source makes the script invalid.
    if (block)
        return nullptr;
    return program;
}

ns::Lock journalMutex;
std::vector<std::string> executed OVREL_GUARDED_BY(journalMutex);

// The state of one execution and the visitor for its statements. Each overload returns true to go
// on; before returning false it must call fail, because the caller then reads error without
// checking it.
struct Run {
    std::map<std::string, std::string> variables;
    std::optional<std::string> result;
    std::optional<std::string> error;
    long errorNumber = 0;

    void fail(std::string message, long number) {
        error = std::move(message);
        errorNumber = number;
    }

    // Turns an action's outcome into this run's state: an error stops the run, otherwise the
    // action's value, possibly none, replaces the previous result.
    bool take(const asx::ActionResult& r) {
        if (r.error) {
            fail(*r.error, -1728); // "can't get": the object was not found
            return false;
        }
        result = r.value;
        return true;
    }

    bool operator()(const RaiseWindow& s) { return take(asx::raiseWindow(s.addressedTo, s.owner, s.window)); }

    bool operator()(const SetBundleIdentifier& s) {
        if (!take(asx::bundleIdentifierOfProcess(s.pid)))
            return false;
        // An action that succeeds without a value still defines the variable, as empty text, so
        // later uses do not fail as undefined.
        variables[s.variable] = result.value_or("");
        return true;
    }

    bool operator()(const Delay& s) {
        std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
        // A pause has no result, so a script ending in one returns a descriptor without text,
        // whatever came before.
        result.reset();
        return true;
    }

    bool operator()(const ShellScript& s) {
        // The prompt comes before variables are resolved and the line is split, so it is answered
        // and journaled even when the command then fails.
        if (s.administrator && !asx::answerAdministratorPrompt()) {
            fail("User canceled.", -128);
            return false;
        }
        std::string line;
        for (const auto& term : s.terms) {
            std::string value = term.text;
            if (term.kind == Term::Variable) {
                auto it = variables.find(term.text);
                if (it == variables.end()) {
                    fail("The variable " + term.text + " is not defined.", -2753);
                    return false;
                }
                value = it->second;
            }
            // The pieces are joined without a separator, so "echo " & x needs the space inside its
            // literal. Quoting applies to the single term, not to the joined line.
            line += term.quotedForm ? asx::shellQuoted(value) : value;
        }
        auto words = asx::splitShellWords(line);
        if (!words || words->empty()) {
            fail("sh: the command line needs a shell, which this host does not offer: " + line, 2);
            return false;
        }
        const auto& argv = *words;
        if (argv[0] == "echo") {
            std::string out;
            // Words are rejoined with one space each, so unquoted runs of spaces collapse: "echo a
            // b" gives "a b".
            for (std::size_t i = 1; i < argv.size(); ++i)
                out += (i > 1 ? " " : "") + argv[i];
            result = out;
            return true;
        }
        if (argv[0] == "open" && argv.size() == 3 && argv[1] == "-b") {
            auto r = asx::activateApplication(argv[2]);
            if (r.error) {
                fail(*r.error, 1);
                return false;
            }
            // Empty text rather than no result, as for a command that prints nothing.
            result = std::string();
            return true;
        }
        // With administrator rights a program named by its absolute path runs, directly and with exactly the
        // words of the line as its arguments.
        if (s.administrator && argv[0].starts_with("/")) {
            auto r = asx::runProgram(argv);
            // The exit status becomes the error number. A silent program still gets a message:
            // status 3 from /bin/x reads "sh: /bin/x: exit status 3".
            if (r.exitStatus != 0) {
                fail(r.errorOutput.empty() ? "sh: " + argv[0] + ": exit status " + std::to_string(r.exitStatus)
                                           : r.errorOutput,
                     r.exitStatus);
                return false;
            }
            result = r.output;
            return true;
        }
        // Everything else ends here, including an absolute path without administrator privileges.
        fail("sh: " + argv[0] + ": command not found", 127);
        return false;
    }
};

} // namespace

AppleScript::AppleScript(std::string source, std::unique_ptr<Program> program)
    : source_(std::move(source)), program_(std::move(program)) {}

// Defined here because destroying the unique_ptr needs the complete Program type, which the header
// only declares.
AppleScript::~AppleScript() = default;

std::shared_ptr<AppleScript> AppleScript::withSource(const std::string& source) {
    auto program = compile(source);
    if (!program)
        return nullptr;
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<AppleScript>(new AppleScript(source, std::move(program)));
}

std::optional<AppleEventDescriptor> AppleScript::executeAndReturnError(UserInfo* errorInfo) {
    {
        ns::LockGuard lock(journalMutex);
        executed.push_back(source_);
    }
    Run run;
    for (const auto& statement : program_->statements) {
        if (!std::visit(run, statement)) {
            if (errorInfo)
                *errorInfo = {{NSAppleScriptErrorMessage, *run.error},
                              {NSAppleScriptErrorNumber, std::to_string(run.errorNumber)}};
            return std::nullopt;
        }
    }
    return AppleEventDescriptor{run.result};
}

namespace testing {

std::vector<std::string> executedAppleScripts() {
    ns::LockGuard lock(journalMutex);
    return executed;
}

void resetAppleScripts() {
    ns::LockGuard lock(journalMutex);
    executed.clear();
}

void setAdministratorPromptAnswer(std::optional<bool> allow) {
    asx::setAdministratorPromptAnswer(allow);
}

} // namespace testing

} // namespace ns
