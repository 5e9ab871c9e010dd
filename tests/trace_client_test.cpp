// The trace client: whole lines from many threads through the real file output,
// the level filter, message formatting, and installing and restoring a sink.
//
// The file output is chosen from TARN_TRACE_FILE at first use, so those cases run
// this program again as a child with the variables set and read the file after.

#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using Tarncommon::TraceClient;
using Tarncommon::_ETraceLevel;

namespace {

const int kWriters = 8;
const int kLinesPerWriter = 400;
// The number comes back as the literal M61 in the shape parsedLines checks, so the two change
// together.
const int kModule = 61;

// Lengths on both sides of the formatter's 512-byte local buffer.
std::size_t payloadLength(int writer, int seq) { return 40 + static_cast<std::size_t>((writer * 131 + seq * 17) % 900); }

// The guarded statement every library line goes through.
void traceLine(int level, const char* format, const char* text)
{
    const _ETraceLevel lvl = static_cast<_ETraceLevel>(level);
    // setBody runs only once the level has passed, so a filtered line costs no formatting.
    if (TraceClient::Instance()->checkValid(lvl, kModule))
        TraceClient::Instance()->trace(lvl, kModule, TraceClient::Instance()->setBody(format, text));
}

// An unset variable becomes an empty string, as a std::string must not be built from null;
// DISABLED_Run then fails with an unknown mode.
std::string childMode() { const char* m = std::getenv("TARN_TRACE_TEST_CHILD"); return m ? m : ""; }

class TempDir {
public:
    // Unlike a constructor that throws, this one leaves the path empty when mkdtemp fails, and the
    // destructor then has nothing to remove.
    TempDir()
    {
        char dir[] = "/tmp/tarn-trace-XXXXXX";
        if (::mkdtemp(dir) != nullptr)
            m_Path = dir;
    }
    ~TempDir()
    {
        if (!m_Path.empty())
            std::filesystem::remove_all(m_Path);
    }
    const std::string& path() const { return m_Path; }

private:
    std::string m_Path;
};

// A file that cannot be opened reads as empty text, so a missing trace file looks like one without
// lines.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        lines.push_back(line);
    return lines;
}

// Runs this program's child test for mode with env added (a value of null unsets
// the variable); returns its exit status, or -1 when it had to be killed.
int runChild(const std::string& mode, const std::map<std::string, const char*>& env, const TempDir& dir)
{
    std::vector<std::string> vars;
    // Copies this process's environment except for the names the caller decides. A null value in
    // env therefore unsets a variable: it is skipped here and not added back by the next loop.
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        const std::string name = var.substr(0, var.find('='));
        if (env.count(name) == 0 && name != "TARN_TRACE_TEST_CHILD")
            vars.push_back(var);
    }
    for (const auto& kv : env)
        if (kv.second)
            vars.push_back(kv.first + "=" + kv.second);
    vars.push_back("TARN_TRACE_TEST_CHILD=" + mode);
    // These pointers lead into the strings of vars, so vars must not change from here until the
    // spawn. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);

    // The link names the running binary, so the child is found whatever argv[0] or the working
    // directory is.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The DISABLED_ prefix keeps the child test out of normal runs and this flag lets it in. The
    // filter limits the child to that one test, so it never starts children of its own.
    std::string a1 = "--gtest_also_run_disabled_tests";
    std::string a2 = "--gtest_filter=TraceClientChild.DISABLED_Run";
    char* argv[] = {&self[0], &a1[0], &a2[0], nullptr};

    const std::string out = dir.path() + "/child.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order added: descriptor 1 must be the file before 2 is made a copy of
    // it, or stderr would go to the old stdout.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno. A child that never started gives -2,
    // which no exit status (0 to 255) can be mistaken for.
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -2;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the deadline is checked about
    // every 20 ms. After a kill the second waitpid blocks until the child is reaped, leaving no
    // zombie.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal gives 128 plus its number, as a shell does: SIGABRT (6) becomes
    // 134, so a crash is never taken for success.
    const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Printed now because the output file goes away with the caller's folder.
    if (result != 0)
        std::fprintf(stderr, "child output:\n%s\n", readFile(out).c_str());
    return result;
}

// What each child mode writes.
void writeFromManyThreads()
{
    std::mutex mutex;
    std::condition_variable cv;
    // Holds every writer back until all are created; otherwise the first could finish its lines
    // before the last one started and the writes would hardly overlap.
    bool go = false;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate also covers a thread that gets here after notify_all: it finds go
                // already true and does not wait.
                cv.wait(lock, [&] { return go; });
            }
            for (int seq = 0; seq < kLinesPerWriter; ++seq) {
                // Length and letter both follow from writer and sequence number, so the parent can
                // rebuild the payload. Writer 2, seq 3 writes 40 + (262 + 51) % 900 = 353 times
                // 'c'; a piece of another writer's line would show as a wrong letter.
                const std::string payload(payloadLength(w, seq), static_cast<char>('a' + w));
                const _ETraceLevel lvl = Tarncommon::TRACE_LEVEL_ERROR;
                if (TraceClient::Instance()->checkValid(lvl, kModule))
                    TraceClient::Instance()->trace(
                        lvl, kModule, TraceClient::Instance()->setBody("writer=%d seq=%d payload=%s", w, seq, payload.c_str()));
            }
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    cv.notify_all();
    for (std::thread& t : threads)
        t.join();
}

void writeEachLevel()
{
    for (int level = 1; level <= 6; ++level) {
        // The text repeats the level so that the parent can compare it with the level printed in
        // the line's prefix.
        const std::string text = "level=" + std::to_string(level);
        traceLine(level, "%s", text.c_str());
    }
}

// Runs in the child, where a failed expectation makes the exit status nonzero and so reaches the
// parent through runChild. The sinks refer to the local vectors and must be uninstalled before
// this returns.
void writeAroundSinks()
{
    traceLine(5, "%s", "before-sink");
    std::vector<std::string> first, second;
    Tarncommon::TraceSink none = TraceClient::Instance()->setSink(
        [&](_ETraceLevel, int, const std::string& text) { first.push_back(text); });
    EXPECT_FALSE(static_cast<bool>(none));
    traceLine(5, "%s", "to-first");
    Tarncommon::TraceSink previous = TraceClient::Instance()->setSink(
        [&](_ETraceLevel, int, const std::string& text) { second.push_back(text); });
    traceLine(5, "%s", "to-second");
    ASSERT_TRUE(static_cast<bool>(previous));
    previous(Tarncommon::TRACE_LEVEL_ERROR, kModule, "through-returned"); // it is the first sink
    // An empty sink brings the file output back; the call returns the second sink, hence the check
    // for true.
    EXPECT_TRUE(static_cast<bool>(TraceClient::Instance()->setSink(Tarncommon::TraceSink())));
    traceLine(5, "%s", "after-sink");
    EXPECT_EQ(first, (std::vector<std::string>{"to-first", "through-returned"}));
    EXPECT_EQ(second, (std::vector<std::string>{"to-second"}));
}

// Whether line matches shape, where '9' stands for any digit and '+' for one or
// more digits; the rest of line after shape goes to rest.
bool matchShape(const std::string& line, const char* shape, std::string& rest)
{
    std::size_t i = 0;
    for (const char* p = shape; *p; ++p) {
        // '+' takes its first digit just as '9' does, then all that follow. On "[4711] L5 M61 x"
        // the shape "[+] L" leaves "5 M61 x" in rest, which is written only on a full match.
        if (*p == '9' || *p == '+') {
            if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i])))
                return false;
            ++i;
            while (*p == '+' && i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
                ++i;
        } else if (i >= line.size() || line[i++] != *p) {
            return false;
        }
    }
    rest = line.substr(i);
    return true;
}

// The level and text of the file's lines; a line of any other shape fails the test.
std::vector<std::pair<int, std::string>> parsedLines(const std::string& path)
{
    std::vector<std::pair<int, std::string>> out;
    for (const std::string& line : splitLines(readFile(path))) {
        std::string level, text;
        // Matched in two steps to get at the level: the first leaves text starting with its digit,
        // the second checks that digit and the module and leaves the message. The order matters,
        // since the second reads what the first filled in.
        if (!matchShape(line, "9999-99-99 99:99:99.999 [+] L", level) || !matchShape(level, "9 M61 ", text)) {
            ADD_FAILURE() << "malformed line: " << line.substr(0, 200);
            continue;
        }
        out.emplace_back(level[0] - '0', text);
    }
    return out;
}

} // namespace

// The child side; run only by runChild.
TEST(TraceClientChild, DISABLED_Run)
{
    const std::string mode = childMode();
    if (mode == "threads")
        writeFromManyThreads();
    else if (mode == "levels")
        writeEachLevel();
    else if (mode == "sinks")
        writeAroundSinks();
    else
        FAIL() << "unknown child mode " << mode;
}

// The parent checks each line for its exact payload, for being new and for coming after its
// writer's previous one; the total then shows that none is missing.
TEST(TraceClient, ManyThreadsWritingAtOnceLoseAndMixNoLine)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.path() + "/trace.log";
    ASSERT_EQ(runChild("threads", {{"TARN_TRACE_FILE", file.c_str()}, {"TARN_TRACE_LEVEL", nullptr}}, dir), 0);

    std::set<std::pair<int, int>> seen;
    std::map<int, int> lastSeq;
    for (const auto& line : parsedLines(file)) {
        int w = -1, seq = -1, used = 0;
        // %n stores the characters read so far but is not counted in the result, hence 2 and not
        // 3. If " payload=" did not match, used would stay 0 and the payload comparison below
        // would fail.
        ASSERT_EQ(std::sscanf(line.second.c_str(), "writer=%d seq=%d payload=%n", &w, &seq, &used), 2)
            << line.second.substr(0, 200);
        const std::string payload = line.second.substr(static_cast<std::size_t>(used));
        EXPECT_EQ(line.first, 5);
        EXPECT_EQ(payload, std::string(payloadLength(w, seq), static_cast<char>('a' + w)));
        EXPECT_TRUE(seen.insert({w, seq}).second) << "twice: writer " << w << " seq " << seq;
        // One thread's lines stay in the order it wrote them.
        EXPECT_GT(seq, lastSeq.count(w) ? lastSeq[w] : -1);
        lastSeq[w] = seq;
    }
    // 8 writers with 400 lines each: 3200 distinct pairs.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLinesPerWriter));
}

TEST(TraceClient, TraceLevelFromTheEnvironmentFiltersLines)
{
    struct Case {
        const char* level; // TARN_TRACE_LEVEL, null for unset
        std::vector<int> written;
    };
    // With the variable unset only level 1 is dropped, and a limit of 7 lies above every level
    // written, so no line is expected.
    const Case cases[] = {
        {nullptr, {2, 3, 4, 5, 6}},
        {"5", {5, 6}},
        {"1", {1, 2, 3, 4, 5, 6}},
        {"7", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "unset");
        TempDir dir;
        const std::string file = dir.path() + "/trace.log";
        ASSERT_EQ(runChild("levels", {{"TARN_TRACE_FILE", file.c_str()}, {"TARN_TRACE_LEVEL", c.level}}, dir), 0);
        std::vector<int> written;
        for (const auto& line : parsedLines(file)) {
            written.push_back(line.first);
            EXPECT_EQ(line.second, "level=" + std::to_string(line.first));
        }
        EXPECT_EQ(written, c.written);
    }
}

TEST(TraceClient, ASinkTakesTheLinesUntilTheDefaultIsRestored)
{
    TempDir dir;
    const std::string file = dir.path() + "/trace.log";
    // Only the lines written before the first sink and after the reset may reach the file; the
    // child itself checks what the sinks received.
    ASSERT_EQ(runChild("sinks", {{"TARN_TRACE_FILE", file.c_str()}, {"TARN_TRACE_LEVEL", nullptr}}, dir), 0);
    std::vector<std::string> texts;
    for (const auto& line : parsedLines(file))
        texts.push_back(line.second);
    EXPECT_EQ(texts, (std::vector<std::string>{"before-sink", "after-sink"}));
}

TEST(TraceClient, MinLevelDecidesCheckValid)
{
    TraceClient* client = TraceClient::Instance();
    // The client is shared by the whole process, so the level is put back at the end for the tests
    // that follow.
    const _ETraceLevel before = client->minLevel();
    client->setMinLevel(Tarncommon::TRACE_LEVEL_ERROR);
    for (int level = 1; level <= 6; ++level)
        EXPECT_EQ(client->checkValid(static_cast<_ETraceLevel>(level), kModule), level >= 5) << level;
    client->setMinLevel(Tarncommon::TRACE_LEVEL_INFO);
    EXPECT_FALSE(client->checkValid(Tarncommon::TRACE_LEVEL_DEBUG, kModule));
    EXPECT_TRUE(client->checkValid(Tarncommon::TRACE_LEVEL_INFO, kModule));
    client->setMinLevel(before);
}

TEST(TraceClient, SetBodyFormatsTextsOfAnyLength)
{
    std::vector<std::string> got;
    Tarncommon::TraceSink previous = TraceClient::Instance()->setSink(
        [&](_ETraceLevel, int, const std::string& text) { got.push_back(text); });
    // Around the formatter's 512-byte local buffer, and far past it.
    for (std::size_t n : {0u, 1u, 500u, 501u, 502u, 510u, 511u, 512u, 4096u}) {
        // The format adds 8 characters to s. With n = 502 the text has 510 and fits 512 bytes with
        // its terminator; with n = 510 it has 518 and does not.
        const std::string s(n, 'x');
        TraceClient::Instance()->trace(Tarncommon::TRACE_LEVEL_ERROR, kModule,
                                       TraceClient::Instance()->setBody("%s|%d|%s", s.c_str(), -42, "end"));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), s + "|-42|end") << n;
    }
    // A null body must still give a line, with empty text. The last line before it ended in "end",
    // so an empty back() proves that a new one arrived.
    TraceClient::Instance()->trace(Tarncommon::TRACE_LEVEL_ERROR, kModule, nullptr);
    EXPECT_EQ(got.back(), "");
    // The sink refers to the local vector got, so it has to be replaced before this test returns.
    TraceClient::Instance()->setSink(previous);
}
