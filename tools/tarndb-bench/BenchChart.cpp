/*
 * Turns a finished benchmark summary into one SVG string. renderChart first scans the samples to
 * fix the scales, then writes the markup in painting order: background, titles, error shading,
 * panels with their keys and grids, time ticks, and last the data lines, because later SVG
 * elements lie on top of earlier ones. Axis and TimeAxis map values to pixels, and the helpers
 * append to one string stream that renderChart owns. The summary is only read.
 */
#include "BenchChart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// Pixels, with y growing downwards as in SVG. The panels end at 305, 445 and 705, so gaps of 50
// pixels hold the next panel's heading, and the 55 pixels below the last one hold the time ticks
// and their caption. Keep that room when a panel is moved or made taller.
const double kWidth = 1000, kHeight = 760;
const double kLeft = 90, kRight = 30;
const double kTopY = 95, kTopH = 210;        // throughput panel
const double kPoolY = 355, kPoolH = 90;      // the pool: lent and waiting
const double kBottomY = 495, kBottomH = 210; // latency panel

// One decimal is fine enough for a coordinate and keeps long paths short: 252.46 is written as
// 252.5.
std::string fmt(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A tick label: no trailing zeros, thousands as k.
std::string label(double v)
{
    char text[32];
    // 12500 becomes 12.5k, while 5000 stays 5000. The small ticks of a log scale, such as 0.1, go
    // through %g unchanged.
    if (std::fabs(v) >= 10000)
        std::snprintf(text, sizeof text, "%gk", v / 1000);
    else
        std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Works through the input once and appends to a new string, so the ampersand of an inserted entity
// is not escaped a second time. Double quotes are replaced too, which makes the result fit for a
// quoted attribute as well as for element text.
std::string escaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A step of 1, 2 or 5 times a power of ten that cuts 0..top into about n parts.
double niceStep(double top, int n)
{
    // The logarithm below needs a positive number; an empty range gets a step of 1 so that loops
    // adding the step still advance.
    if (top <= 0)
        return 1;
    // For top 253 and n 4, raw is 63.25 and power is 10; 10, 20 and 50 are too small, so the step
    // is 100. Rounding the step up means there are usually fewer than n parts, here three.
    double raw = top / n;
    double power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw)
            return m * power;
    // Reached only when rounding in log10 or pow leaves ten times power a hair below raw.
    return 10 * power;
}

// One panel's vertical scale, from lo at the bottom to hi at the top. hi must differ from lo, and
// a log scale needs both above zero.
struct Axis {
    double lo = 0, hi = 1;
    bool log = false;
    double y0 = 0, height = 0; // screen: y0 is the top
    double at(double v) const
    {
        // f is the share of the way from lo to hi. On a log scale from 1 to 1000, the value 10
        // gives one third; on a linear scale from 0 to 100, the value 25 gives 0.25.
        double f = log ? (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo)) : (v - lo) / (hi - lo);
        // Values outside the scale are held at its edge, so a line cannot run into the
        // neighbouring panel.
        f = std::min(1.0, std::max(0.0, f));
        // The share is turned round because y grows downwards: with y0 95, height 210 and f 0.25
        // the result is 252.5.
        return y0 + height * (1 - f);
    }
};

// Maps seconds since the start onto the 880 pixels between the margins, the same for all panels.
// Half of end lands at 530, and times beyond end stay on the right edge. end must be above zero.
struct TimeAxis {
    double end = 1;
    double at(double t) const { return kLeft + (kWidth - kLeft - kRight) * std::min(1.0, std::max(0.0, t / end)); }
};

// Draws the horizontal lines with their labels, the unit turned sideways at the left, and the left
// and bottom edges of the panel. It relies on the caller having rounded the scale's ends, so that
// the last tick falls on the panel's top.
void grid(std::ostringstream& o, const Axis& y, const std::string& unit)
{
    std::vector<double> ticks;
    if (y.log) {
        // lo is a power of ten here, so multiplying by ten visits the decades. The small tolerance
        // keeps the top tick when repeated multiplication, or addition in the other branch, ends
        // slightly above hi.
        for (double v = y.lo; v <= y.hi * 1.0001; v *= 10)
            ticks.push_back(v);
    } else {
        // Linear ticks start from 0, which is the lo of the linear scales used here. For hi 300
        // the step is 100, giving ticks at 0, 100, 200 and 300.
        double step = niceStep(y.hi, 4);
        for (double v = 0; v <= y.hi * 1.0001; v += step)
            ticks.push_back(v);
    }
    for (double v : ticks) {
        double py = y.at(v);
        o << "<line class=\"grid\" x1=\"" << fmt(kLeft) << "\" x2=\"" << fmt(kWidth - kRight) << "\" y1=\"" << fmt(py)
          << "\" y2=\"" << fmt(py) << "\"/>\n";
        o << "<text class=\"tick\" x=\"" << fmt(kLeft - 8) << "\" y=\"" << fmt(py + 4) << "\" text-anchor=\"end\">"
          << label(v) << "</text>\n";
    }
    double mid = y.y0 + y.height / 2;
    o << "<text class=\"axis\" transform=\"translate(24 " << fmt(mid) << ") rotate(-90)\" text-anchor=\"middle\">"
      << escaped(unit) << "</text>\n";
    o << "<line class=\"frame\" x1=\"" << fmt(kLeft) << "\" x2=\"" << fmt(kLeft) << "\" y1=\"" << fmt(y.y0)
      << "\" y2=\"" << fmt(y.y0 + y.height) << "\"/>\n";
    o << "<line class=\"frame\" x1=\"" << fmt(kLeft) << "\" x2=\"" << fmt(kWidth - kRight) << "\" y1=\""
      << fmt(y.y0 + y.height) << "\" y2=\"" << fmt(y.y0 + y.height) << "\"/>\n";
}

// A sample stands for its whole span: its point is drawn in the middle.
double middle(const BenchSample& s) { return s.endSeconds - s.spanSeconds / 2; }

// One path per series; a sample without a value breaks the line.
template <class Value>
void series(std::ostringstream& o, const char* name, const char* cls, const std::vector<BenchSample>& samples,
            const TimeAxis& x, const Axis& y, Value value, const char* title)
{
    // Path data in the making: M moves without drawing and L draws a line. Two samples with
    // values, one without and one more with a value give M, L, M, so the gap stays open.
    std::string d;
    bool pen = false;
    for (const BenchSample& s : samples) {
        double v = 0;
        // value stores the sample's figure in v and returns whether there is one to draw. name,
        // cls and title are written as they stand, so they must hold no markup characters.
        if (!value(s, v)) {
            pen = false;
            continue;
        }
        d += (pen ? " L" : (d.empty() ? "M" : " M")) + fmt(x.at(middle(s))) + "," + fmt(y.at(v));
        pen = true;
    }
    if (d.empty())
        d = "M" + fmt(kLeft) + "," + fmt(y.y0 + y.height); // a series with no value at all still has its line
    o << "<path class=\"series " << cls << "\" data-series=\"" << name << "\" d=\"" << d << "\"><title>" << title
      << "</title></path>\n";
    // A sample with gaps on both sides leaves just a move in the path, which draws nothing; its
    // dot is what shows it. Above 120 samples the dots would run together and are left out.
    for (const BenchSample& s : samples) {
        double v = 0;
        if (value(s, v) && samples.size() <= 120)
            o << "<circle class=\"dot " << cls << "\" cx=\"" << fmt(x.at(middle(s))) << "\" cy=\"" << fmt(y.at(v))
              << "\" r=\"2.5\"/>\n";
    }
}

// A panel's name, and its keys beside it.
struct PanelHead {
    // The stream is held by reference and must outlive the heading. x is a cursor that moves right
    // as text is added, so the order of the key calls is the order on screen.
    std::ostringstream& o;
    double y;
    double x;
    PanelHead(std::ostringstream& out, double top, const char* name) : o(out), y(top - 14), x(kLeft)
    {
        o << "<text class=\"panel\" x=\"" << fmt(x) << "\" y=\"" << fmt(y) << "\">" << name << "</text>\n";
        // The width of the text is estimated at 9.5 pixels a character, since nothing here can
        // measure it: "Pool" moves x from 90 to 158.
        x += 9.5 * static_cast<double>(std::string(name).size()) + 30;
    }
    // Draws a sample of the line style, or a filled box when band is set, then its text, and moves
    // x past both. The class must exist in the style sheet in renderChart, or the sample has no
    // colour.
    void key(const char* cls, const char* text, bool band = false)
    {
        if (band)
            o << "<rect class=\"" << cls << "\" x=\"" << fmt(x) << "\" y=\"" << fmt(y - 10) << "\" width=\"22\" "
              << "height=\"12\"/>\n";
        else
            o << "<line class=\"series " << cls << "\" x1=\"" << fmt(x) << "\" x2=\"" << fmt(x + 22) << "\" y1=\""
              << fmt(y - 4) << "\" y2=\"" << fmt(y - 4) << "\"/>\n";
        o << "<text class=\"legend\" x=\"" << fmt(x + 28) << "\" y=\"" << fmt(y) << "\">" << text << "</text>\n";
        x += 28 + 7 * static_cast<double>(std::string(text).size()) + 22;
    }
};

} // namespace

std::string renderChart(const BenchSummary& s)
{
    const std::vector<BenchSample>& samples = s.samples;
    TimeAxis x;
    // At least one second, so that the time axis never divides by zero, even for a run that ended
    // at once.
    x.end = std::max(1.0, s.elapsedSeconds);

    double topRate = 0, topLatency = 0, lowLatency = 0;
    for (const BenchSample& m : samples) {
        topRate = std::max(topRate, m.throughput());
        // Samples without transactions have no latency to count. The top comes from p99 and the
        // bottom from p50, and a lowLatency of 0 means that none has been found yet.
        if (m.transactions > 0) {
            topLatency = std::max(topLatency, m.p99Ms);
            if (m.p50Ms > 0)
                lowLatency = lowLatency == 0 ? m.p50Ms : std::min(lowLatency, m.p50Ms);
        }
    }
    // The asked rate counts towards the top, so its dashed line fits even when the run fell far
    // short of it.
    topRate = std::max(topRate, s.rateAsked);
    Axis rate;
    rate.y0 = kTopY;
    rate.height = kTopH;
    double rateStep = niceStep(topRate * 1.1, 4);
    // Leaves a tenth of headroom and rounds up to a whole step: a top rate of 230 becomes 253, the
    // step 100 and hi 300. Without any throughput or asked rate, 10 serves as a plain scale.
    rate.hi = topRate > 0 ? std::max(rateStep, std::ceil(topRate * 1.1 / rateStep) * rateStep) : 10;

    // The pool's panel reaches to the maximum, so that a saturated pool shows as
    // a lent line along the top.
    unsigned int topPool = s.maxConn;
    for (const BenchSample& m : samples)
        topPool = std::max({topPool, m.lent, m.waiters});
    Axis poolAxis;
    poolAxis.y0 = kPoolY;
    poolAxis.height = kPoolH;
    // Counting at least one connection keeps the scale above zero. A top of 4 gives step 2 and hi
    // 4; a top of 7 gives step 5 and hi 10.
    double poolStep = niceStep(std::max(1u, topPool), 3);
    poolAxis.hi = std::max(poolStep, std::ceil(std::max(1u, topPool) / poolStep) * poolStep);

    Axis latency;
    latency.y0 = kBottomY;
    latency.height = kBottomH;
    // An outage makes p99 jump by orders of magnitude: a log scale keeps the
    // normal seconds readable beside it.
    if (lowLatency > 0 && topLatency / lowLatency > 50) {
        // The ends are widened to whole decades, as grid expects: latencies from 0.8 to 120 ms
        // have a ratio of 150 and get a scale from 0.1 to 1000.
        latency.log = true;
        latency.lo = std::pow(10, std::floor(std::log10(lowLatency)));
        latency.hi = std::pow(10, std::ceil(std::log10(topLatency)));
        if (latency.hi <= latency.lo)
            latency.hi = latency.lo * 10;
    } else if (topLatency > 0) {
        double step = niceStep(topLatency * 1.1, 4);
        latency.hi = std::max(step, std::ceil(topLatency * 1.1 / step) * step);
    } else {
        latency.hi = 1; // nothing committed: an empty panel with a plain scale
    }

    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\">\n";
    o << "<style>\n"
         "text { font-family: 'DejaVu Sans', Arial, sans-serif; fill: #222; }\n"
         ".title { font-size: 17px; font-weight: bold; }\n"
         ".subtitle { font-size: 13px; fill: #555; }\n"
         ".panel { font-size: 14px; font-weight: bold; }\n"
         ".tick { font-size: 12px; fill: #555; }\n"
         ".axis { font-size: 13px; }\n"
         ".legend { font-size: 12px; }\n"
         ".grid { stroke: #e3e3e3; stroke-width: 1; }\n"
         ".frame { stroke: #888; stroke-width: 1; }\n"
         ".series { fill: none; stroke-width: 2.2; stroke-linejoin: round; }\n"
         ".throughput { stroke: #1f6fb4; }\n"
         ".asked { stroke: #1f6fb4; stroke-width: 1.2; stroke-dasharray: 3 3; }\n"
         ".p99 { stroke: #d9640f; }\n"
         ".p50 { stroke: #7a9e3b; stroke-dasharray: 6 4; }\n"
         ".dot { stroke: none; }\n"
         ".dot.throughput { fill: #1f6fb4; }\n"
         ".dot.p99 { fill: #d9640f; }\n"
         ".dot.p50 { fill: #7a9e3b; }\n"
         ".lent { stroke: #7b4ea3; }\n"
         ".waiters { stroke: #555; stroke-dasharray: 2 3; }\n"
         ".dot.lent { fill: #7b4ea3; }\n"
         ".dot.waiters { fill: #555; }\n"
         ".limit { stroke: #7b4ea3; stroke-width: 1; stroke-dasharray: 8 4; }\n"
         ".error { fill: #d62728; fill-opacity: 0.16; }\n"
         ".errormark { fill: #d62728; }\n"
         ".errorcount { font-size: 11px; fill: #d62728; }\n"
         ".outage { fill: none; stroke: #d62728; stroke-width: 1.5; stroke-dasharray: 4 3; }\n"
         "</style>\n";
    o << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

    char head[256];
    // snprintf cuts a long workload path to the buffer's size. Escaping comes after the cut, so an
    // entity cannot be split in half.
    std::snprintf(head, sizeof head, "%s, workload %s, %d threads, pool max %u / init %u / keep %u", s.type.c_str(),
                  s.workload.c_str(), s.threads, s.maxConn, s.initConn, s.keepConn);
    o << "<text class=\"title\" x=\"" << fmt(kLeft) << "\" y=\"26\">tarndb-bench: " << escaped(head) << "</text>\n";
    char sub[256];
    std::string asked;
    // Stays empty when no rate was asked, and the sentence below then closes its bracket straight
    // after the measured rate.
    if (s.rateAsked > 0) {
        char text[64];
        std::snprintf(text, sizeof text, " of %.1f/s asked", s.rateAsked);
        asked = text;
    }
    std::snprintf(sub, sizeof sub,
                  "%ld transactions in %.1f s (%.1f/s%s), %ld errors, %ld time-outs, longest outage %.2f s",
                  s.committed, s.elapsedSeconds, s.throughput, asked.c_str(), s.errors, s.timeouts,
                  s.outages.longestOutageSeconds);
    o << "<text class=\"subtitle\" x=\"" << fmt(kLeft) << "\" y=\"46\">" << escaped(sub) << "</text>\n";

    // Seconds with errors or time-outs, shaded across the panels.
    for (const BenchSample& m : samples) {
        // Bands are drawn before the grids and lines so that they lie beneath them. A band covers
        // the sample's span, while the line's point for the same sample sits in its middle.
        if (m.errors + m.timeouts == 0)
            continue;
        double x0 = x.at(m.endSeconds - m.spanSeconds), x1 = x.at(m.endSeconds);
        o << "<rect class=\"error\" x=\"" << fmt(x0) << "\" y=\"" << fmt(kTopY) << "\" width=\"" << fmt(x1 - x0)
          << "\" height=\"" << fmt(kBottomY + kBottomH - kTopY) << "\"><title>" << m.errors << " errors, "
          << m.timeouts << " time-outs in the second to " << fmt(m.endSeconds) << " s</title></rect>\n";
        // The triangle points down at the middle of the band from just above the top panel. A 20 s
        // run has 44 pixels a second and room for the count; a 30 s run has about 29 and shows the
        // triangle alone.
        double cx = (x0 + x1) / 2;
        o << "<path class=\"errormark\" d=\"M" << fmt(cx - 6) << "," << fmt(kTopY - 10) << " L" << fmt(cx + 6) << ","
          << fmt(kTopY - 10) << " L" << fmt(cx) << "," << fmt(kTopY - 1) << " Z\"/>\n";
        // The count beside the mark, where a second is wide enough to hold it.
        if (x1 - x0 >= 40)
            o << "<text class=\"errorcount\" x=\"" << fmt(cx + 9) << "\" y=\"" << fmt(kTopY - 2) << "\">"
              << m.errors + m.timeouts << "</text>\n";
    }
    // Shorter pauses get no frame, though the subtitle still gives their length. The frame covers
    // the throughput panel alone.
    if (s.outages.longestOutageSeconds >= 0.5) {
        double x0 = x.at(s.outages.longestOutageFromSeconds);
        double x1 = x.at(s.outages.longestOutageFromSeconds + s.outages.longestOutageSeconds);
        o << "<rect class=\"outage\" x=\"" << fmt(x0) << "\" y=\"" << fmt(kTopY) << "\" width=\"" << fmt(x1 - x0)
          << "\" height=\"" << fmt(kTopH) << "\"/>\n";
        char text[64];
        std::snprintf(text, sizeof text, "no commit for %.2f s", s.outages.longestOutageSeconds);
        o << "<text class=\"legend\" x=\"" << fmt((x0 + x1) / 2) << "\" y=\"" << fmt(kTopY + 18)
          << "\" text-anchor=\"middle\" fill=\"#d62728\">" << text << "</text>\n";
    }

    PanelHead top(o, kTopY, "Throughput");
    // The class names passed to key match those given to series further down, which is what ties a
    // key to its line.
    top.key("throughput", "transactions per second");
    if (s.rateAsked > 0)
        top.key("asked", "rate asked (--rate)");
    top.key("error", "errors or time-outs in that second", true);
    grid(o, rate, "transactions / s");
    if (s.rateAsked > 0) {
        o << "<line class=\"series asked\" data-series=\"rate_asked\" x1=\"" << fmt(kLeft) << "\" x2=\""
          << fmt(kWidth - kRight) << "\" y1=\"" << fmt(rate.at(s.rateAsked)) << "\" y2=\"" << fmt(rate.at(s.rateAsked))
          << "\"><title>rate asked: " << fmt(s.rateAsked) << " transactions per second</title></line>\n";
    }
    // From here on this local hides the function middle inside renderChart; series is not
    // affected, as it finds the function in its own scope.
    PanelHead middle(o, kPoolY, "Pool");
    middle.key("lent", "connections lent");
    middle.key("waiters", "borrowers waiting");
    middle.key("limit", "maximum");
    grid(o, poolAxis, "connections");
    // The limit is a line of its own, because the scale may reach above maxConn after rounding or
    // when more borrowers wait than there are connections.
    o << "<line class=\"limit\" x1=\"" << fmt(kLeft) << "\" x2=\"" << fmt(kWidth - kRight) << "\" y1=\""
      << fmt(poolAxis.at(s.maxConn)) << "\" y2=\"" << fmt(poolAxis.at(s.maxConn)) << "\"/>\n";
    o << "<text class=\"legend\" x=\"" << fmt(kWidth - kRight - 4) << "\" y=\"" << fmt(poolAxis.at(s.maxConn) - 4)
      << "\" text-anchor=\"end\" fill=\"#7b4ea3\">max " << s.maxConn << "</text>\n";
    PanelHead bottom(o, kBottomY, "Latency");
    bottom.key("p50", "p50");
    bottom.key("p99", "p99");
    grid(o, latency, latency.log ? "latency (ms, log scale)" : "latency (ms)");
    if (topLatency <= 0)
        o << "<text class=\"panel\" x=\"" << fmt((kLeft + kWidth - kRight) / 2) << "\" y=\""
          << fmt(kBottomY + kBottomH / 2) << "\" text-anchor=\"middle\">no transaction committed</text>\n";

    // The shared time axis under the lower panel.
    double step = niceStep(x.end, 10);
    // A run of 37 s gets a step of 5 and ticks from 0 to 35. The tiny allowance keeps the last
    // tick when adding fractional steps overshoots the end slightly.
    for (double t = 0; t <= x.end + 1e-9; t += step) {
        double px = x.at(t);
        o << "<line class=\"frame\" x1=\"" << fmt(px) << "\" x2=\"" << fmt(px) << "\" y1=\""
          << fmt(kBottomY + kBottomH) << "\" y2=\"" << fmt(kBottomY + kBottomH + 5) << "\"/>\n";
        o << "<text class=\"tick\" x=\"" << fmt(px) << "\" y=\"" << fmt(kBottomY + kBottomH + 20)
          << "\" text-anchor=\"middle\">" << label(t) << "</text>\n";
        // The upper two panels repeat the tick marks without numbers, so a moment can be followed
        // down the chart.
        for (double panelEnd : {kTopY + kTopH, kPoolY + kPoolH})
            o << "<line class=\"frame\" x1=\"" << fmt(px) << "\" x2=\"" << fmt(px) << "\" y1=\"" << fmt(panelEnd)
              << "\" y2=\"" << fmt(panelEnd + 4) << "\"/>\n";
    }
    o << "<text class=\"axis\" x=\"" << fmt((kLeft + kWidth - kRight) / 2) << "\" y=\""
      << fmt(kBottomY + kBottomH + 42) << "\" text-anchor=\"middle\">time since the start of the run (s)</text>\n";

    // Data lines come last, on top of grid and shading. A sample with no span has no rate and
    // breaks the line.
    series(o, "throughput", "throughput", samples, x, rate,
           [](const BenchSample& m, double& v) {
               v = m.throughput();
               return m.spanSeconds > 0;
           },
           "transactions committed per second");
    // Makes the reader for one latency field, so p50 and p99 share the same rule: a second without
    // transactions breaks the line, and so does a zero on a log scale, which has no place for it.
    auto latencyOf = [&](double BenchSample::*field) {
        return [field, &latency](const BenchSample& m, double& v) {
            v = m.*field;
            return m.transactions > 0 && (!latency.log || v > 0);
        };
    };
    series(o, "p50_latency", "p50", samples, x, latency, latencyOf(&BenchSample::p50Ms), "p50 latency, ms");
    series(o, "p99_latency", "p99", samples, x, latency, latencyOf(&BenchSample::p99Ms), "p99 latency, ms");
    // Zero lent or waiting is a real reading, so these lines have no gaps.
    auto poolOf = [](unsigned int BenchSample::*field) {
        return [field](const BenchSample& m, double& v) {
            v = m.*field;
            return true;
        };
    };
    series(o, "lent", "lent", samples, x, poolAxis, poolOf(&BenchSample::lent), "connections lent at the end of the second");
    series(o, "waiters", "waiters", samples, x, poolAxis, poolOf(&BenchSample::waiters),
           "borrowers waiting at the end of the second");

    o << "</svg>\n";
    return o.str();
}
