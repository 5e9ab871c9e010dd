/*
 * Turns printf-style calls into trace lines and hands them to an installed sink or, without one,
 * to an spdlog logger. A caller asks checkValid() first, builds the text with setBody() and passes
 * the block to trace(), which releases it. trace() does not test the level again, so a caller that
 * skips checkValid() gets its line written regardless.
 */
#include "tarndbmgr/TraceClient.h"

#include "tarndbmgr/TarnCommonUtils.h"

#include <ace/Message_Block.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Tarncommon {

struct TraceClient::State {
    std::atomic<int> minLevel{TRACE_LEVEL_INFO};
    std::shared_ptr<spdlog::logger> logger;
    std::mutex sinkMutex;
    TraceSink sink;
    std::atomic<bool> hasSink{false};
};

namespace {

spdlog::level::level_enum toSpdlog(_ETraceLevel level)
{
    switch (level) {
    case TRACE_LEVEL_DEBUG: return spdlog::level::debug;
    case TRACE_LEVEL_INFO: return spdlog::level::info;
    // spdlog has no notice level; the L number that trace() writes still tells the two apart.
    case TRACE_LEVEL_NOTICE: return spdlog::level::info;
    case TRACE_LEVEL_WARNING: return spdlog::level::warn;
    case TRACE_LEVEL_ERROR: return spdlog::level::err;
    case TRACE_LEVEL_FATAL: return spdlog::level::critical;
    }
    return level > TRACE_LEVEL_FATAL ? spdlog::level::critical : spdlog::level::trace;
}

std::shared_ptr<spdlog::logger> makeDefaultLogger()
{
    spdlog::sink_ptr sink;
    std::string file = TarnCommonUtils::Tarngetenv("TARN_TRACE_FILE");
    if (!file.empty()) {
        try {
            // False means append: lines already in the file stay.
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, false);
        } catch (const spdlog::spdlog_ex& e) {
            std::fprintf(stderr, "tarndbmgr: cannot open TARN_TRACE_FILE %s: %s\n", file.c_str(), e.what());
        }
    }
    if (!sink)
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("tarndbmgr", sink);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %v");
    // The logger's own default of info would drop debug lines that checkValid() had let through.
    logger->set_level(spdlog::level::trace);
    // A trace line is a diagnostic of something that just happened: never hold it back.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

} // namespace

TraceClient::TraceClient() : m_pState(new State)
{
    std::string level = TarnCommonUtils::Tarngetenv("TARN_TRACE_LEVEL");
    // Text that is not a number reads as 0, which lets every named level through, as they start at
    // 1.
    if (!level.empty())
        m_pState->minLevel = std::atoi(level.c_str());
    m_pState->logger = makeDefaultLogger();
}

TraceClient::~TraceClient() = default;

TraceClient* TraceClient::Instance()
{
    static TraceClient s_instance;
    return &s_instance;
}

bool TraceClient::checkValid(const _ETraceLevel& level, const int& /*module*/)
{
    return static_cast<int>(level) >= m_pState->minLevel.load(std::memory_order_relaxed);
}

ACE_Message_Block* TraceClient::setBody(const char* format, ...)
{
    char local[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(local, sizeof local, format ? format : "", args);
    va_end(args);
    if (n < 0)
        n = 0;

    // The extra byte holds the terminator, which the block's length leaves out.
    auto* block = new ACE_Message_Block(static_cast<size_t>(n) + 1);
    // 511 characters still fit in local with their terminator; from 512 on the text was cut, so it
    // is formatted again straight into the block. The first pass used up args, hence the second
    // va_start.
    if (static_cast<size_t>(n) < sizeof local) {
        block->copy(local, static_cast<size_t>(n));
    } else {
        va_start(args, format);
        std::vsnprintf(block->wr_ptr(), static_cast<size_t>(n) + 1, format, args);
        va_end(args);
        block->wr_ptr(static_cast<size_t>(n));
    }
    return block;
}

void TraceClient::trace(_ETraceLevel level, int module, ACE_Message_Block* body)
{
    std::string text;
    if (body != nullptr) {
        text.assign(body->rd_ptr(), body->length());
        body->release();
    }
    // Spares the lock when no sink is set. The sink is tested again under the lock because
    // setSink() may have removed it in between.
    if (m_pState->hasSink.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(m_pState->sinkMutex);
        if (m_pState->sink) {
            // Runs with sinkMutex held, so a sink must not call trace() or setSink() itself: the
            // mutex is not recursive.
            m_pState->sink(level, module, text);
            return;
        }
    }
    // The text goes in as an argument, so braces in it are not read as placeholders.
    m_pState->logger->log(toSpdlog(level), "L{} M{} {}", static_cast<int>(level), module, text);
}

void TraceClient::setMinLevel(_ETraceLevel level) { m_pState->minLevel = static_cast<int>(level); }

_ETraceLevel TraceClient::minLevel() const
{
    return static_cast<_ETraceLevel>(m_pState->minLevel.load(std::memory_order_relaxed));
}

TraceSink TraceClient::setSink(TraceSink sink)
{
    std::lock_guard<std::mutex> guard(m_pState->sinkMutex);
    TraceSink previous = std::move(m_pState->sink);
    m_pState->sink = std::move(sink);
    m_pState->hasSink.store(static_cast<bool>(m_pState->sink), std::memory_order_release);
    return previous;
}

} // namespace Tarncommon
