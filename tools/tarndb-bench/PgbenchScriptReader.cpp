/*
 * Turns the text of a pgbench script into a flat list of commands that name their variables by
 * slot. A first pass over the lines notes which names may get a value; then a scan by character
 * gathers SQL in m_Sql and closes it at a semicolon, a meta-command or the end. Statements joined
 * by \; wait in m_Pieces until finishSql makes them one command, while meta hands each backslash
 * line to its own method. Branch targets are indices into the command list, filled in as later
 * commands arrive. The first error stops the reading.
 */
#include "OneLine.h"
#include "PgbenchScript.h"
#include "ScriptExprParser.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Bytes with the top bit set count as letters, so a name in UTF-8 is read whole. The cast matters
// because the character tests are undefined for a negative char.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

void skipSpace(const std::string& t, std::size_t& p)
{
    while (p < t.size() && std::isspace(static_cast<unsigned char>(t[p])))
        ++p;
}

std::string trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Upper case makes the later tests for BEGIN, COMMIT and the like blind to case.
std::vector<std::string> upperWords(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) {
        for (char& c : w)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(w);
    }
    return out;
}

// A meta-command's words: split at blanks, quotes grouping (and dropped).
std::vector<std::string> splitWords(const std::string& s)
{
    std::vector<std::string> out;
    std::size_t p = 0;
    for (;;) {
        skipSpace(s, p);
        if (p >= s.size())
            return out;
        std::string w;
        while (p < s.size() && !std::isspace(static_cast<unsigned char>(s[p]))) {
            const char q = s[p];
            if (q == '\'' || q == '"') {
                // A quoted part joins the word around it: a'b c'd gives the one word ab cd.
                // Without a closing quote the part runs to the end of the text; p then stands one
                // past the size, which is why the loops compare by order and not by equality.
                std::size_t end = s.find(q, p + 1);
                if (end == std::string::npos)
                    end = s.size();
                w.append(s, p + 1, end - p - 1);
                p = end + 1;
            } else {
                w += s[p++];
            }
        }
        // Empty quotes give an empty word, so callers may meet one; its [0] is the terminating
        // null, which they take neither for a name nor for a number.
        out.push_back(w);
    }
}

// --- reading a script

class Reader {
public:
    // Holds references, so the four arguments must outlive the reader. read expects a fresh script
    // and a fresh reader, since it adds to the commands and the open state without resetting them.
    Reader(const std::string& path, const ScriptSettings& settings, PgbenchScript& s, std::string& error)
        : m_Path(path), m_Settings(settings), m_S(s), m_Error(error)
    {
    }

    bool read(const std::string& text);

private:
    // Returns false so that a caller can report and stop in one statement.
    bool fail(int line, const std::string& what)
    {
        m_Error = m_Path + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    bool meta(const std::string& text, int line);
    bool setCommand(const std::string& rest, int line);
    bool sleepCommand(const std::string& rest, int line);
    bool shellCommand(bool store, const std::string& rest, int line);
    bool storeCommand(bool all, const std::string& rest, int line);
    bool conditional(ScriptCommand::Kind kind, const std::string& rest, int line);
    bool finishSql(const std::string& source, int line);
    bool endStatement();
    // A command's index is the size of the list just before it is added; conditional relies on
    // this for its jumps.
    void add(ScriptCommand c) { m_S.commands.push_back(std::move(c)); }

    const std::string& m_Path;
    const ScriptSettings& m_Settings;
    PgbenchScript& m_S;
    std::string& m_Error;
    std::set<std::string> m_Settable; // names that a \set or \setshell gives a value
    bool m_Stores = false;            // a \gset or \aset somewhere: any name may get a value
    int m_OpenedAt = 0;               // the open BEGIN's line, 0 when none
    // The statement being read, and the command's finished ones (\; between them).
    std::string m_Sql;
    std::vector<int> m_Params;
    std::vector<ScriptStatement> m_Pieces;
    // The open \if's, innermost last: the command of each, and whether \else came.
    struct Open {
        // An index, because a pointer into commands would dangle once the vector grows.
        std::size_t command;
        int line;
        bool sawElse;
        std::vector<std::size_t> branches; // its \if, \elif's, \else, to point at the next
    };
    std::vector<Open> m_Ifs;
};

bool Reader::setCommand(const std::string& rest, int line)
{
    std::size_t p = 0;
    skipSpace(rest, p);
    std::size_t b = p;
    while (p < rest.size() && identChar(rest[p]))
        ++p;
    std::string name = rest.substr(b, p - b);
    std::size_t q = p;
    skipSpace(rest, q);
    // p stops where the name ends and must meet white space there, so \set a+1 is refused rather
    // than read as a and +1. q is where the expression starts; at the end of the text there is
    // none.
    if (name.empty() || q >= rest.size() || (p < rest.size() && !std::isspace(static_cast<unsigned char>(rest[p]))))
        return fail(line, "\\set wants a variable name and an expression");
    std::string what;
    auto e = parseScriptExpr(rest.substr(q), m_S, what);
    if (!e)
        return fail(line, what);
    ScriptCommand c;
    c.kind = ScriptCommand::Set;
    c.line = line;
    c.source = oneLine("\\set " + rest);
    c.var = m_S.slotFor(name);
    c.expr = std::move(e);
    add(std::move(c));
    return true;
}

bool Reader::sleepCommand(const std::string& rest, int line)
{
    std::vector<std::string> words = splitWords(rest);
    if (words.empty())
        return fail(line, "\\sleep wants a length");
    std::string amount = words[0], unit = words.size() > 1 ? words[1] : "";
    if (words.size() > 2)
        return fail(line, "\\sleep takes a length and a unit, not '" + words[2] + "'");
    ScriptCommand c;
    c.kind = ScriptCommand::Sleep;
    c.line = line;
    c.source = oneLine("\\sleep " + rest);
    // The value is not known while reading, so the slot is kept in place of an amount. The unit
    // still comes from the second word, or is seconds without one.
    if (amount[0] == ':') {
        std::string name = amount.substr(1);
        if (name.empty() || !identStart(name[0]))
            return fail(line, "\\sleep wants a whole number or a :variable, not '" + amount + "'");
        c.var = m_S.slotFor(name);
    } else {
        // strtoll stops at the first character it cannot use, which tells the forms apart: 10 ends
        // at the null, 10ms leaves ms as the unit, and 1.5 stops at the dot and is refused, as is
        // 10ms s with its two units. errno is cleared first because strtoll sets it on overflow
        // but never puts it back to 0.
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(amount.c_str(), &end, 10);
        if (errno != 0 || end == amount.c_str())
            return fail(line, "\\sleep wants a whole number or a :variable, not '" + amount + "'");
        if (*end != '\0') { // the unit written on the number: 10ms
            if (!unit.empty() || !std::isalpha(static_cast<unsigned char>(*end)))
                return fail(line, "\\sleep wants a whole number or a :variable, not '" + amount + "'");
            unit = end;
        }
        c.sleepAmount = v;
    }
    if (unit.empty() || unit == "s")
        c.sleepUnitMicros = 1000000;
    else if (unit == "ms")
        c.sleepUnitMicros = 1000;
    else if (unit == "us")
        c.sleepUnitMicros = 1;
    else
        return fail(line, "unknown time unit '" + unit + "' (us, ms or s)");
    add(std::move(c));
    return true;
}

bool Reader::shellCommand(bool store, const std::string& rest, int line)
{
    std::vector<std::string> words = splitWords(rest);
    ScriptCommand c;
    c.kind = store ? ScriptCommand::SetShell : ScriptCommand::Shell;
    c.line = line;
    c.source = oneLine((store ? "\\setshell " : "\\shell ") + rest);
    std::size_t first = 0;
    if (store) {
        // The name is checked in full here because slotFor accepts any text as a name.
        if (words.empty() || !identStart(words[0][0]))
            return fail(line, "\\setshell wants a variable name and a command");
        for (char ch : words[0])
            if (!identChar(ch))
                return fail(line, "\\setshell wants a variable name and a command");
        c.var = m_S.slotFor(words[0]);
        first = 1;
    }
    if (words.size() <= first)
        return fail(line, store ? "\\setshell wants a command after the variable" : "\\shell wants a command");
    for (std::size_t i = first; i < words.size(); ++i) {
        const std::string& w = words[i];
        // :NAME is the variable's value, ::NAME the text :NAME
        if (w.size() > 1 && w[0] == ':' && identStart(w[1]))
            c.words.emplace_back(std::string(), m_S.slotFor(w.substr(1)));
        else
            c.words.emplace_back(w.compare(0, 2, "::") == 0 ? w.substr(1) : w, -1);
    }
    add(std::move(c));
    return true;
}

bool Reader::storeCommand(bool all, const std::string& rest, int line)
{
    const char* name = all ? "\\aset" : "\\gset";
    std::vector<std::string> words = splitWords(rest);
    if (words.size() > 1)
        return fail(line, std::string(name) + " takes at most a prefix, not '" + trim(rest) + "'");
    if (!words.empty())
        for (char ch : words[0])
            if (!identChar(ch))
                return fail(line, std::string(name) + ": a prefix is made of letters, digits and _, not '" +
                                      words[0] + "'");
    // The statement before has been closed by the time this runs, so the last command is the one
    // the result belongs to, with or without a semicolon. BEGIN, COMMIT and ROLLBACK have kinds of
    // their own and are refused here.
    if (m_S.commands.empty() || m_S.commands.back().kind != ScriptCommand::Sql)
        return fail(line, std::string(name) + " must follow an SQL command");
    ScriptCommand& c = m_S.commands.back();
    if (c.store != ScriptCommand::NoStore)
        return fail(line, std::string(name) + ": the command before already stores its result");
    c.store = all ? ScriptCommand::AsetAll : ScriptCommand::GsetLast;
    c.prefix = words.empty() ? std::string() : words[0];
    c.source += std::string(" ") + name + (words.empty() ? "" : " " + words[0]);
    return true;
}

// Links the branches while reading, so that running them needs no search. With \if at command 0,
// \elif at 2, \else at 4 and \endif at 6, the jumps become 2, 4 and 6, each set when the next of
// them arrives, and \endif then sets end to 6 in all three. The innermost open \if is the last of
// m_Ifs, so a nested one is finished before the outer one goes on.
bool Reader::conditional(ScriptCommand::Kind kind, const std::string& rest, int line)
{
    ScriptCommand c;
    c.kind = kind;
    c.line = line;
    const std::size_t at = m_S.commands.size();
    // Indexed by the distance from If, so the order must match If, Elif, Else, Endif in
    // ScriptCommand::Kind.
    static const char* const names[] = {"\\if", "\\elif", "\\else", "\\endif"};
    const char* name = names[kind - ScriptCommand::If];
    c.source = oneLine(std::string(name) + " " + rest);
    if (kind == ScriptCommand::If || kind == ScriptCommand::Elif) {
        if (trim(rest).empty())
            return fail(line, std::string(name) + " wants a condition");
        std::string what;
        c.expr = parseScriptExpr(rest, m_S, what);
        if (!c.expr)
            return fail(line, what);
    } else if (!trim(rest).empty()) {
        return fail(line, std::string(name) + " takes no argument");
    }
    if (kind == ScriptCommand::If) {
        m_Ifs.push_back({at, line, false, {at}});
        add(std::move(c));
        return true;
    }
    if (m_Ifs.empty())
        return fail(line, std::string(name) + " without matching \\if");
    Open& open = m_Ifs.back();
    if (open.sawElse && kind != ScriptCommand::Endif)
        return fail(line, std::string(name) + " after \\else");
    // The branch before jumps here when its condition is false.
    m_S.commands[open.branches.back()].jump = at;
    if (kind == ScriptCommand::Endif) {
        // Every \elif and \else is reached, after a branch ran, only to go past the \endif.
        for (std::size_t b : open.branches)
            m_S.commands[b].end = at;
        m_Ifs.pop_back();
    } else {
        // This branch is now the last one and waits for its jump; after \else, just \endif is let
        // through to give it.
        open.branches.push_back(at);
        open.sawElse = kind == ScriptCommand::Else;
    }
    add(std::move(c));
    return true;
}

// text starts at the backslash and holds the whole line. The name ends at the first character that
// cannot be part of one, so \if(:a > 1) works without a blank.
bool Reader::meta(const std::string& text, int line)
{
    std::size_t p = 1; // past the backslash
    while (p < text.size() && identChar(text[p]))
        ++p;
    std::string name = text.substr(1, p - 1);
    std::string rest = text.substr(p);
    if (name == "set")
        return setCommand(rest, line);
    if (name == "sleep")
        return sleepCommand(rest, line);
    if (name == "setshell" || name == "shell")
        return shellCommand(name == "setshell", rest, line);
    if (name == "gset" || name == "aset")
        return storeCommand(name == "aset", rest, line);
    if (name == "if")
        return conditional(ScriptCommand::If, rest, line);
    if (name == "elif")
        return conditional(ScriptCommand::Elif, rest, line);
    if (name == "else")
        return conditional(ScriptCommand::Else, rest, line);
    if (name == "endif")
        return conditional(ScriptCommand::Endif, rest, line);
    if (name == "startpipeline" || name == "endpipeline") {
        if (!trim(rest).empty())
            return fail(line, "\\" + name + " takes no argument");
        ScriptCommand c;
        c.kind = name[0] == 's' ? ScriptCommand::StartPipeline : ScriptCommand::EndPipeline;
        c.line = line;
        c.source = "\\" + name;
        add(std::move(c));
        return true;
    }
    return fail(line, "unknown command \\" + name);
}

// Ends the statement being read as a piece of the command.
bool Reader::endStatement()
{
    // White space alone makes no piece, so a second semicolon in a row adds no command. m_Params
    // is cleared after the move too, as a moved-from vector has no promised content. The result is
    // always true, which lets endSql chain the call.
    std::string text = trim(m_Sql);
    m_Sql.clear();
    if (text.empty()) {
        m_Params.clear();
        return true;
    }
    m_Pieces.push_back({std::move(text), std::move(m_Params)});
    m_Params.clear();
    return true;
}

bool Reader::finishSql(const std::string& source, int line)
{
    endStatement();
    if (m_Pieces.empty())
        return true;
    ScriptCommand c;
    c.kind = ScriptCommand::Sql;
    c.line = line;
    c.source = oneLine(source);
    // Judges a statement by its first words and fills modes for a BEGIN alone. used is the number
    // of words that make up the verb, so whatever follows them is an option.
    auto classify = [](const std::string& text, std::string& modes) {
        std::vector<std::string> w = upperWords(text);
        auto starts = [&](std::initializer_list<const char*> first, std::size_t& used) {
            for (const char* f : first)
                if (w[0] == f) {
                    used = 1;
                    if (w.size() > 1 && (w[1] == "TRANSACTION" || w[1] == "WORK"))
                        used = 2;
                    return true;
                }
            return false;
        };
        std::size_t used = 0;
        // START TRANSACTION READ ONLY sets used to 2 inside the condition itself; the two words
        // are skipped and modes becomes READ ONLY. BEGIN alone leaves modes empty, and then no SET
        // TRANSACTION is made.
        if (starts({"BEGIN"}, used) || (w.size() > 1 && w[0] == "START" && w[1] == "TRANSACTION" && (used = 2))) {
            // BEGIN's modes become a SET TRANSACTION, the transaction's first statement.
            std::istringstream in(text);
            std::string skip;
            for (std::size_t i = 0; i < used; ++i)
                in >> skip;
            std::getline(in, modes, '\0');
            modes = trim(modes);
            return ScriptCommand::Begin;
        }
        // COMMIT WORK has two words and used is 2, so it passes; COMMIT AND CHAIN has three with
        // used at 1, so it is refused.
        if (starts({"END", "COMMIT"}, used))
            return w.size() == used ? ScriptCommand::Commit : ScriptCommand::Set; // Set: refused
        if (starts({"ROLLBACK", "ABORT"}, used))
            return w.size() == used ? ScriptCommand::Rollback : ScriptCommand::Set;
        return ScriptCommand::Sql;
    };
    std::string modes;
    // Plain statements may be joined freely, but a transaction verb must be the sole piece, since
    // it decides the kind of the whole command.
    for (std::size_t i = 0; i < m_Pieces.size(); ++i) {
        ScriptCommand::Kind k = classify(m_Pieces[i].sql, modes);
        if (k == ScriptCommand::Sql)
            continue;
        if (m_Pieces.size() > 1)
            return fail(line, "BEGIN, COMMIT and ROLLBACK go on their own, not in a \\; compound");
        if (k == ScriptCommand::Set)
            return fail(line, upperWords(m_Pieces[i].sql)[0] +
                                  " with options is not supported: the handle ends the transaction");
        c.kind = k;
    }
    // m_OpenedAt follows the order of the text, not the branch taken when the script runs: a BEGIN
    // after \if and another after \else count as nested unless a COMMIT or ROLLBACK stands between
    // them. Lines count from 1, which leaves 0 free for none open.
    if (c.kind == ScriptCommand::Begin) {
        if (m_OpenedAt > 0)
            return fail(line, "BEGIN inside the transaction begun on line " + std::to_string(m_OpenedAt));
        m_OpenedAt = line;
        m_S.transactionControl = true;
        if (!modes.empty())
            c.statements.push_back({"SET TRANSACTION " + modes, {}});
    } else if (c.kind == ScriptCommand::Commit || c.kind == ScriptCommand::Rollback) {
        if (m_OpenedAt == 0)
            return fail(line, upperWords(m_Pieces[0].sql)[0] + " without BEGIN");
        m_OpenedAt = 0;
    } else {
        // sqlCount grows by one for the command, however many statements \; joined in it.
        c.statements = std::move(m_Pieces);
        ++m_S.sqlCount;
    }
    m_Pieces.clear();
    add(std::move(c));
    return true;
}

bool Reader::read(const std::string& t)
{
    // Predefined as pgbench defines them; --define may give them other values.
    m_S.scaleSlot = m_S.slotFor("scale");
    m_S.initial[static_cast<std::size_t>(m_S.scaleSlot)] = ScriptValue::ofInt(m_Settings.scale);
    m_S.clientIdSlot = m_S.slotFor("client_id");
    m_S.initial[static_cast<std::size_t>(m_S.clientIdSlot)] = ScriptValue::ofInt(0);
    m_S.seedSlot = m_S.slotFor("random_seed");
    // The mask drops the top bit of the seed. The product for default_seed wraps modulo 2 to the
    // 64th and is shifted right by one, so both values fit a signed integer without turning
    // negative.
    m_S.initial[static_cast<std::size_t>(m_S.seedSlot)] =
        ScriptValue::ofInt(static_cast<std::int64_t>(m_Settings.seed & 0x7fffffffffffffffULL));
    m_S.defaultSeedSlot = m_S.slotFor("default_seed");
    m_S.initial[static_cast<std::size_t>(m_S.defaultSeedSlot)] =
        ScriptValue::ofInt(static_cast<std::int64_t>((m_Settings.seed * 0x9e3779b97f4a7c15ULL) >> 1));
    // Comes after the predefined names so that a define replaces their values; of two defines for
    // one name the later holds. A new name gets a slot here, which is enough for :NAME in a
    // statement to count as a variable.
    for (const auto& d : m_Settings.defines)
        m_S.initial[static_cast<std::size_t>(m_S.slotFor(d.first))] = ScriptValue::ofText(d.second);
    // A :NAME in a statement is a variable when something may give it a value;
    // otherwise it stays text, as pgbench leaves a name it does not know.
    {
        std::istringstream lines(t);
        std::string l;
        while (std::getline(lines, l)) {
            std::size_t p = 0;
            skipSpace(l, p);
            // This has to run ahead of the main scan, because a statement may use a name whose
            // \set stands further down. The white space wanted after the command keeps \set from
            // matching \setshell.
            for (const char* cmd : {"\\set", "\\setshell"}) {
                const std::size_t n = std::strlen(cmd);
                if (l.compare(p, n, cmd) == 0 && p + n < l.size() && std::isspace(static_cast<unsigned char>(l[p + n]))) {
                    std::istringstream w(l.substr(p + n));
                    std::string name;
                    w >> name;
                    m_Settable.insert(name);
                }
            }
            m_Stores = m_Stores || l.find("\\gset") != std::string::npos || l.find("\\aset") != std::string::npos;
        }
    }

    std::size_t sqlStart = 0;
    int sqlLine = 0;
    int line = 1;
    const std::size_t n = t.size();
    // Marks the start of a command at its first real character; later calls do nothing until
    // endSql puts sqlLine back to 0. White space and comments do not call it, so the line reported
    // is that of the SQL itself.
    auto startSql = [&](std::size_t at) {
        if (sqlLine == 0) {
            sqlLine = line;
            sqlStart = at;
        }
    };
    // at is where the source text to keep ends. That text is cut from the script as written, with
    // :NAME in it, while m_Sql holds the ? marks. \; leaves sqlLine alone, so a compound keeps the
    // line and start of its first statement.
    auto endSql = [&](std::size_t at) {
        bool ok = sqlLine == 0 ? endStatement() && finishSql("", line)
                               : finishSql(t.substr(sqlStart, at - sqlStart), sqlLine);
        sqlLine = 0;
        return ok;
    };
    // A meta-command from i to the end of its line; a backslash at the end of
    // the line continues it.
    auto readMeta = [&](std::size_t& i) {
        int metaLine = line;
        std::string text;
        std::size_t j = i;
        while (j < n && t[j] != '\n') {
            if (t[j] == '\\' && j > i && (t.compare(j + 1, 1, "\n") == 0 || t.compare(j + 1, 2, "\r\n") == 0)) {
                text += ' ';
                j += t[j + 1] == '\r' ? 3 : 2;
                ++line;
                continue;
            }
            text += t[j++];
        }
        i = j;
        return meta(text, metaLine);
    };
    for (std::size_t i = 0; i < n;) {
        char c = t[i];
        char next = i + 1 < n ? t[i + 1] : '\0';
        if (c == '\n') {
            ++line;
            // White space matters just inside a statement, where it keeps words apart.
            if (sqlLine)
                m_Sql += '\n';
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (sqlLine)
                m_Sql += c;
            ++i;
            continue;
        }
        if (c == '\\') {
            if (next == ';') {
                // \; joins the statement before to the next in one command
                endStatement();
                i += 2;
                continue;
            }
            // A meta-command ends the statement before it; \gset and \aset then
            // store what that statement returns.
            if (!endSql(i))
                return false;
            if (!readMeta(i))
                return false;
            continue;
        }
        // The line feed is left for the next turn, which counts it and keeps the words around the
        // comment apart.
        if (c == '-' && next == '-') {
            while (i < n && t[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && next == '*') {
            // Block comments nest, as in PostgreSQL.
            int depth = 0;
            std::size_t k = i;
            for (; k < n; ++k) {
                if (t.compare(k, 2, "/*") == 0) {
                    ++depth;
                    ++k;
                } else if (t.compare(k, 2, "*/") == 0) {
                    ++k;
                    if (--depth == 0) {
                        ++k;
                        break;
                    }
                } else if (t[k] == '\n') {
                    ++line;
                }
            }
            if (sqlLine)
                m_Sql += ' ';
            i = k;
            continue;
        }
        if (c == '\'' || c == '"') {
            // A quoted text is copied whole, so a semicolon, a :NAME or a comment mark in it has
            // no effect. The E of an escape string must be a word of its own: in LIKE'a' the K
            // before it rules that out.
            startSql(i);
            // E'...' strings take backslash escapes.
            bool escapes = c == '\'' && !m_Sql.empty() && (m_Sql.back() == 'E' || m_Sql.back() == 'e') &&
                           (m_Sql.size() == 1 || !identChar(m_Sql[m_Sql.size() - 2]));
            // A doubled quote stays inside the text: 'it''s' ends at the last quote. In an escape
            // string a backslash hides the next character, so \' does not end it.
            std::size_t j = i + 1;
            for (; j < n; ++j) {
                if (escapes && t[j] == '\\') {
                    ++j;
                    continue;
                }
                if (t[j] == c) {
                    if (j + 1 < n && t[j + 1] == c)
                        ++j;
                    else
                        break;
                }
            }
            std::size_t stop = j < n ? j + 1 : n;
            for (std::size_t k = i; k < stop; ++k)
                line += t[k] == '\n';
            m_Sql.append(t, i, stop - i);
            i = stop;
            continue;
        }
        // A $ right after a name character belongs to that name, as in a$b$. A $1 finds no second
        // $ where a tag would end and is copied as plain text.
        if (c == '$' && (m_Sql.empty() || !identChar(m_Sql.back()))) {
            // $tag$ ... $tag$: a body whose semicolons, quotes and colons are its own
            std::size_t j = i + 1;
            if (j < n && identStart(t[j]))
                while (j < n && identChar(t[j]) && t[j] != '$')
                    ++j;
            if (j < n && t[j] == '$') {
                startSql(i);
                const std::string tag = t.substr(i, j - i + 1);
                // The body ends at the same tag alone, so $$ within $a$ ... $a$ is part of it.
                // With no closing tag it runs to the end of the script.
                std::size_t end = t.find(tag, j + 1);
                std::size_t stop = end == std::string::npos ? n : end + tag.size();
                for (std::size_t k = i; k < stop; ++k)
                    line += t[k] == '\n';
                m_Sql.append(t, i, stop - i);
                i = stop;
                continue;
            }
        }
        if (c == ';') {
            // The semicolon stays in the command's text, as pgbench's -r shows it.
            if (!endSql(i + 1))
                return false;
            ++i;
            continue;
        }
        startSql(i);
        // Both colons are taken at once; otherwise the second one in x::int could be read as the
        // variable int.
        if (c == ':' && next == ':') {
            m_Sql += "::";
            i += 2;
            continue;
        }
        // Each use gets its own mark and parameter, repeats included: :a + :b + :a becomes ? + ? +
        // ? with the slots of a, b and a. A digit cannot start a name, so a slice such as [1:3]
        // stays as it is.
        if (c == ':' && identStart(next)) {
            std::size_t b = i + 1, j = i + 1;
            while (j < n && identChar(t[j]))
                ++j;
            std::string name = t.substr(b, j - b);
            if (m_S.slotOf(name) >= 0 || m_Settable.count(name) || m_Stores) {
                m_Sql += '?';
                m_Params.push_back(m_S.slotFor(name));
            } else {
                m_Sql.append(t, i, j - i);
            }
            i = j;
            continue;
        }
        m_Sql += c;
        ++i;
    }
    // The last statement needs no semicolon. It must be closed before the checks below, since it
    // may be the END of the open transaction.
    if (!endSql(n))
        return false;
    if (!m_Ifs.empty())
        return fail(m_Ifs.back().line, "\\if without matching \\endif");
    if (m_OpenedAt > 0)
        return fail(m_OpenedAt, "BEGIN without END");
    if (m_S.commands.empty()) {
        m_Error = "the workload file " + m_Path + " holds no SQL statement";
        return false;
    }
    return true;
}

} // namespace

bool parsePgbenchScript(const std::string& text, const std::string& path, const ScriptSettings& settings,
                        PgbenchScript& out, std::string& error)
{
    // Nothing of an earlier script stays in out. After a failure it holds what was read up to the
    // error, with jumps perhaps not yet set, so it is not fit to run.
    out = PgbenchScript();
    out.path = path;
    Reader reader(path, settings, out, error);
    return reader.read(text);
}

bool readPgbenchScript(const std::string& path, const ScriptSettings& settings, PgbenchScript& out,
                       std::string& error)
{
    // Binary mode leaves line ends as they are, and the reader takes both kinds. An empty file
    // opens well and then fails for having no commands.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the workload file " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parsePgbenchScript(text.str(), path, settings, out, error);
}

std::string builtinPgbenchScript(const std::string& name)
{
    // As pgbench 15 has them (pgbench --show-script).
    static const char kDraws[] = "\\set aid random(1, 100000 * :scale)\n"
                                 "\\set bid random(1, 1 * :scale)\n"
                                 "\\set tid random(1, 10 * :scale)\n"
                                 "\\set delta random(-5000, 5000)\n";
    // The result is script text, still to be parsed. At a scale of 10 the draws give aid from 1 to
    // 1000000, bid from 1 to 10 and tid from 1 to 100.
    if (name == "tpcb-like")
        return std::string(kDraws) +
               "BEGIN;\n"
               "UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;\n"
               "SELECT abalance FROM pgbench_accounts WHERE aid = :aid;\n"
               "UPDATE pgbench_tellers SET tbalance = tbalance + :delta WHERE tid = :tid;\n"
               "UPDATE pgbench_branches SET bbalance = bbalance + :delta WHERE bid = :bid;\n"
               "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (:tid, :bid, :aid, :delta, "
               "CURRENT_TIMESTAMP);\n"
               "END;\n";
    // Tellers and branches are not updated here, but the history row still needs tid and bid, so
    // all four draws stay.
    if (name == "simple-update")
        return std::string(kDraws) +
               "BEGIN;\n"
               "UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;\n"
               "SELECT abalance FROM pgbench_accounts WHERE aid = :aid;\n"
               "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (:tid, :bid, :aid, :delta, "
               "CURRENT_TIMESTAMP);\n"
               "END;\n";
    if (name == "select-only")
        return "\\set aid random(1, 100000 * :scale)\n"
               "SELECT abalance FROM pgbench_accounts WHERE aid = :aid;\n";
    return std::string();
}
