/*
 * Implements the convert command. ConvertCommand parses the arguments into Options, which hold one
 * TIEConvertRequest shared by every file plus the batch settings. It then takes one of three
 * paths: headerless pixels go through ConvertRaw, a single IN OUT or standard-output conversion
 * goes through RunSingleForm, and anything else is a batch. In a batch, Plan first turns inputs
 * and walked folders into Jobs and refuses colliding or self-overwriting outputs before anything
 * runs. RunBatch then starts worker threads that take job indices from one atomic counter and run
 * RunJob on each, while Reporter serialises all stderr output around a progress line.
 * InterruptGuard holds the Ctrl-C handler, whose flag the workers check before each new job.
 */
#include "cli/convert_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "entry/convert.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "io/stream.h"
#include "platform/platform.h"

namespace velmora::cli {

namespace fs = std::filesystem;

const char* const kConvertUsage =
    "usage: velmora convert IN... --to FORMAT [-o DIR] [-r] [-j N] [--no-clobber] [-q] [options]\n"
    "       velmora convert IN OUT [options]\n"
    "       velmora convert - --to FORMAT [-]        (standard input to standard output)\n"
    "       velmora convert --raw WxH:LAYOUT[:option...] IN OUT\n";

const char* const kConvertHelp =
    "Converts images; the input's format is found from its content, the output's\n"
    "from --to or from OUT's extension. A multi-page TIFF becomes one file per page\n"
    "(the output name with -page-N before its extension).\n"
    "\n"
    "batches:\n"
    "  --to FORMAT      convert every IN to FORMAT (an extension: png, tif, jpg...;\n"
    "                   `velmora formats --extensions` lists them); each output\n"
    "                   takes its input's name with the new extension\n"
    "  -o, --output-dir DIR\n"
    "                   write the outputs in DIR (created when missing) instead of\n"
    "                   beside their inputs\n"
    "  -r, --recursive  an IN that is a folder is walked: every file with an image\n"
    "                   extension is converted, and under -o DIR the folder tree is\n"
    "                   mirrored (hidden files and folders are left out)\n"
    "  -j, --jobs N     convert N files at once (default: the number of cores);\n"
    "                   the outputs are the same as with -j 1\n"
    "  -n, --no-clobber skip an input whose output exists; without it an existing\n"
    "                   output is replaced, and only once the new one is complete\n"
    "  -q, --quiet      no progress line and no summary; failures are still printed\n"
    "  -                as IN reads standard input (the kind found from the\n"
    "                   content); as the last name, with --to, writes standard output\n"
    "\n"
    "conversion options (for every file; an option not given leaves that property\n"
    "as read):\n"
    "  --width N        target width; with --height 0, the length of the longer side\n"
    "  --height N       target height (0: keep the proportion)\n"
    "  --rotate R       1 turn by 90 degrees, 2 by 270, 3 by 180 (counter-clockwise),\n"
    "                   4 as the EXIF orientation says\n"
    "  --color-mode M   JPEG: 1 RGB, 2 gray, 3 YCbCr, 4 CMYK, 5 YCCK;\n"
    "                   JPEG 2000: 1 gray, 2 RGB, 3 YCbCr;\n"
    "                   TIFF: 1 white-is-zero, 2 black-is-zero, 3 RGB, 4 palette,\n"
    "                   5 CMYK, 6 YCbCr, 7 CIE L*a*b*\n"
    "  --quality Q      JPEG quality / JPEG 2000 rate in percent (0-100); TIFF\n"
    "                   compression: 1 none, 2 Huffman, 3 Fax3, 4 Fax3 2-D, 5 Fax4,\n"
    "                   6 LZW, 7 JPEG, 8 PackBits, 9 ZIP, 10 Deflate; HD Photo\n"
    "                   (.wdp, .hdp, an addition of this tool): image quality in\n"
    "                   percent, 100 lossless; PDF and PostScript: colour pages\n"
    "                   JPEG-coded at quality Q (0-100; without it they are stored\n"
    "                   uncompressed or as the input's settings say), bilevel\n"
    "                   pages keep fax coding\n"
    "  --page N         convert only page N of a multi-page TIFF (default: all)\n"
    "  --one-document   with a .pdf, .ps or .eps output, write all pages of a\n"
    "                   multi-page TIFF into one document\n"
    "  --pixel-limit N  largest image to decode, in bytes of pixels (K, M, G allowed;\n"
    "                   default 2G, or VELMORA_PIXEL_LIMIT)\n"
    "  --raw FORM       IN holds headerless pixels: WxH:LAYOUT with LAYOUT one of bw1,\n"
    "                   pal8, gray8, gray16, rgb24, 32f, cmyk, rgb48, then any of\n"
    "                   :bgr :planar :dec :hex :align=BITS :offset=BYTES\n"
    "\n"
    "Each failure prints one line (the file and the reason) and does not stop the\n"
    "batch. Two inputs mapping to one output, or an output that would replace one of\n"
    "the inputs, are reported before any work starts. Ctrl-C lets the files under way\n"
    "finish and starts no other (a second Ctrl-C stops at once, leaving no part of\n"
    "the outputs under way).\n"
    "\n"
    "exit codes: 0 success, 2 usage error, 3 missing input, 4 unreadable input,\n"
    "5 output that cannot be written (a batch: the class of its first failure),\n"
    "130 interrupted\n";

// Outside the anonymous namespace, so it has external linkage; it prints the message, then the
// usage text it is given, and returns the usage exit code.
int UsageError(const std::string& what, const char* usage) {
    std::fprintf(stderr, "velmora: %s\n%s", what.c_str(), usage);
    return kExitUsage;
}

namespace {

int Usage(const std::string& what) { return UsageError(what, kConvertUsage); }

// The whole string must be a number: "12x" stops before the end and fails, an empty string or a
// leading "+" is not accepted by from_chars, and a value outside int32_t fails with
// result_out_of_range.
bool ParseInt(const std::string& s, int32_t& out) {
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && p == end;
}

// ---------------------------------------------------------------------------
// Ctrl-C: the first stops new work, the second the process (removing the
// hidden files of outputs being written, as the tool's own handler does).

std::atomic<bool> g_interrupted{false};

// exchange returns the old flag, so the first signal only sets it; a second removes the pending
// hidden outputs, restores the default action and raises the signal again so the process ends as
// killed by it.
extern "C" void OnBatchInterrupt(int signal) {
    if (!g_interrupted.exchange(true)) return;
    platform::RemovePendingFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

class InterruptGuard {
public:
    InterruptGuard() {
        // sa_flags stays 0, without SA_RESTART, so a blocking read or write that the signal cuts
        // short fails with EINTR, which ReadAll and WriteAll retry; the previous actions are saved
        // for the destructor to restore.
        struct sigaction sa {};
        sa.sa_handler = OnBatchInterrupt;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &m_int);
        ::sigaction(SIGTERM, &sa, &m_term);
    }
    ~InterruptGuard() {
        ::sigaction(SIGINT, &m_int, nullptr);
        ::sigaction(SIGTERM, &m_term, nullptr);
    }
    // Not copyable: a copy's destructor would restore the saved actions a second time.
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction m_int {};
    struct sigaction m_term {};
};

// ---------------------------------------------------------------------------
// Standard input and output.

bool ReadAll(int fd, std::vector<uint8_t>& out) {
    // Reads until read returns 0 at end of input, appending each chunk; EINTR is retried, and any
    // other error returns false with errno left for the caller's message, keeping what was already
    // read.
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    // A short write is resumed from where it stopped; a size of 0 returns true at once.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A temporary file holding standard input, removed with the object.
struct SpoolFile {
    std::string Path, Error;

    bool Write(const std::vector<uint8_t>& bytes) {
        std::string name = platform::TempDirectory() + "/velmora-stdin-XXXXXX.wmf";
        // mkstemps keeps the last 4 characters, ".wmf", as the suffix, replaces the six X before
        // them and creates the file exclusively, returning its descriptor.
        const int fd = ::mkstemps(name.data(), 4);
        if (fd < 0) {
            Error = std::strerror(errno);
            return false;
        }
        // Set before writing, so the destructor unlinks the file even when the write fails.
        Path = name;
        const bool ok = WriteAll(fd, bytes.data(), bytes.size());
        // errno is read before close, which could change it.
        if (!ok) Error = std::strerror(errno);
        ::close(fd);
        return ok;
    }
    ~SpoolFile() {
        if (!Path.empty()) ::unlink(Path.c_str());
    }
};

// ---------------------------------------------------------------------------
// The work.

struct Options {
    TIEConvertRequest Request;  // the conversion options every file gets
    std::string To;             // ".png"; empty: the output's own extension
    std::string OutputDir;
    bool Recursive = false;
    bool NoClobber = false;
    bool Quiet = false;
    // 0 until ConvertCommand fills it from -j or from the core count.
    int Jobs = 0;
};

// One input and where it goes.
struct Job {
    std::string Input;
    std::string Output;
    bool FromStdin = false;
    bool ToStdout = false;
    std::string Refusal;  // set: fails with this line (a folder given without -r)
    int RefusalCode = 0;
};

enum class Outcome { Converted, Skipped, Failed };

struct JobResult {
    // Failed is the default, but RunBatch counts a job that never started by its started flag, not
    // by this value.
    Outcome What = Outcome::Failed;
    int Code = kExitOk;
    std::string Line;  // the failure line
    std::vector<std::string> Warnings;
};

int ExitCodeOf(TIEConvertStatus status) {
    switch (status) {
        case TIEConvertStatus::Ok: return kExitOk;
        case TIEConvertStatus::MissingInput: return kExitMissing;
        case TIEConvertStatus::CannotRead: return kExitRead;
        case TIEConvertStatus::CannotWrite: return kExitWrite;
    }
    // Reached only for a value outside the four listed, which counts as a write failure.
    return kExitWrite;
}

// True when the output, or the first page of a split to it, exists.
bool OutputExists(const std::string& output) {
    std::error_code ec;
    // A split writes page-numbered files rather than the plain name, so the name of page 1 also
    // counts; the error_code forms make an unreadable path count as missing instead of throwing.
    return fs::exists(output, ec) || fs::exists(PageOutputName(output, 1), ec);
}

// The order matters: a refusal or a no-clobber skip returns before any input is read, and standard
// input is read whole into memory before its kind is detected.
JobResult RunJob(const Job& job, const Options& opt, const std::function<void(int32_t, int32_t)>& onPage) {
    JobResult r;
    if (!job.Refusal.empty()) {
        r.Code = job.RefusalCode;
        r.Line = job.Refusal;
        return r;
    }
    // No-clobber never applies to standard output, which has no file to find.
    if (opt.NoClobber && !job.ToStdout && OutputExists(job.Output)) {
        r.What = Outcome::Skipped;
        return r;
    }
    TIEConvertRequest rq = opt.Request;
    rq.InputFile = job.Input;
    rq.OutputFile = job.Output;
    rq.ShowMissingMessage = false;
    rq.OnPage = onPage;
    // Declared here so that the output bytes outlive RunConversion until they are written to
    // standard output at the end.
    std::optional<TMemoryStream> in, out;
    SpoolFile spool;
    if (job.FromStdin) {
        rq.InputFile = "(standard input)";
        in.emplace();
        if (!ReadAll(STDIN_FILENO, in->Bytes())) {
            r.Code = kExitRead;
            r.Line = std::string("cannot read standard input: ") + std::strerror(errno);
            return r;
        }
        rq.InputStream = &*in;
        if (DetectStreamKind(*in) == fkWMF) {
            // Metafiles are drawn from files: this one goes through a
            // temporary copy.
            if (!spool.Write(in->Bytes())) {
                r.Code = kExitRead;
                r.Line = "cannot read standard input: cannot keep a temporary copy: " + spool.Error;
                return r;
            }
            rq.InputFile = spool.Path;
            // Clearing the stream makes the conversion open the copy by its path.
            rq.InputStream = nullptr;
        }
    }
    if (job.ToStdout) {
        rq.OutputFile = "(standard output)";
        // With no output name, the extension from --to picks the written format.
        rq.OutputExtension = opt.To;
        out.emplace();
        rq.OutputStream = &*out;
    }
    if (!job.ToStdout) {
        std::error_code ec;
        const fs::path dir = fs::path(job.Output).parent_path();
        // Parallel jobs can create the same folder at once; create_directories then returns false
        // with no error, so only a set error code fails the job.
        if (!dir.empty() && !fs::is_directory(dir, ec) && !fs::create_directories(dir, ec) && ec) {
            r.Code = kExitWrite;
            r.Line = "cannot write \"" + job.Output + "\": cannot create its folder: " + ec.message();
            return r;
        }
    }
    const TIEConvertResult result = RunConversion(rq);
    r.Warnings = result.Warnings;
    r.Code = ExitCodeOf(result.Status);
    if (result.Status == TIEConvertStatus::MissingInput) {
        r.Line = "input file not found: " + TrimPath(job.Input);
    } else if (result.Status != TIEConvertStatus::Ok) {
        r.Line = result.Message;
        // The temporary path means nothing to the user, so every occurrence of it in the message
        // becomes "(standard input)".
        if (!spool.Path.empty())
            for (size_t at; (at = r.Line.find(spool.Path)) != std::string::npos;)
                r.Line.replace(at, spool.Path.size(), "(standard input)");
    } else if (result.Written.empty()) {
        // An Ok status with nothing written is reported as the requested page being absent, with
        // the read-failure code.
        r.Code = kExitRead;
        r.Line = "no page " + std::to_string(rq.PageNumber) + " in \"" + rq.InputFile + "\"";
    } else if (job.ToStdout) {
        // Standard output gets the bytes only after the whole conversion has succeeded, so a
        // failure writes nothing there.
        if (!WriteAll(STDOUT_FILENO, out->Data(), size_t(out->Size()))) {
            r.Code = kExitWrite;
            r.Line = std::string("cannot write standard output: ") + std::strerror(errno);
        }
    }
    // Derived from the code, so a failed write to standard output turns an Ok conversion into a
    // failure.
    r.What = r.Code == kExitOk ? Outcome::Converted : Outcome::Failed;
    return r;
}

// ---------------------------------------------------------------------------
// Progress on a terminal.

std::string Clock(double seconds) {
    // Rounds to whole seconds: 65.4 gives "1:05" and 3725 gives "1:02:05".
    const long s = long(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

int TerminalWidth() {
    struct winsize ws {};
    // The width of the terminal on stderr; when stderr is not one, or is narrower than 20 columns,
    // 80 is assumed.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

// Everything the batch writes on stderr goes through here, so that the
// progress line is cleared before a failure line and drawn again after it.
class Reporter {
public:
    Reporter(size_t total, bool showProgress)
        : m_total(total), m_show(showProgress), m_start(std::chrono::steady_clock::now()) {}

    void Started(const std::string& input) {
        // Each public method takes m_mutex, and Draw and Clear expect it held. With several
        // workers, m_current shows the most recently started input.
        std::lock_guard lock(m_mutex);
        m_current = input;
        Draw();
    }
    void Finished(const JobResult& r) {
        std::lock_guard lock(m_mutex);
        ++m_done;
        // Warnings and failure lines first clear the progress line so that they start at column 0;
        // the line is drawn again below them.
        if (!r.Warnings.empty() || r.What == Outcome::Failed) {
            Clear();
            for (const std::string& w : r.Warnings) std::fprintf(stderr, "velmora: warning: %s\n", w.c_str());
            if (r.What == Outcome::Failed) std::fprintf(stderr, "velmora: %s\n", r.Line.c_str());
        }
        Draw();
    }
    // Called by the waiting main thread every half second, so the clock moves even while no job
    // finishes.
    void Tick() {
        std::lock_guard lock(m_mutex);
        Draw();
    }
    void Done() {
        std::lock_guard lock(m_mutex);
        Clear();
    }
    double Elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    void Clear() {
        // A carriage return and the ANSI erase-to-end-of-line; nothing is written when no line is
        // shown.
        if (m_drawn) std::fputs("\r\033[K", stderr);
        m_drawn = false;
    }
    void Draw() {
        // Without progress, m_drawn stays false, so Clear writes nothing either.
        if (!m_show) return;
        const double elapsed = Elapsed();
        std::string line =
            "[" + std::to_string(m_done) + "/" + std::to_string(m_total) + "] " + Clock(elapsed);
        // Average time per finished job times the jobs left: 30 s after 3 of 12 gives 10 s each,
        // times 9, which is "eta 1:30".
        if (m_done > 0 && m_done < m_total)
            line += " eta " + Clock(elapsed / double(m_done) * double(m_total - m_done));
        if (!m_current.empty()) line += "  " + m_current;
        // One column short of the width, so the line never reaches the last column and wraps.
        const size_t width = size_t(TerminalWidth() - 1);
        if (line.size() > width) line = line.substr(0, width);
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        m_drawn = true;
    }

    std::mutex m_mutex;
    size_t m_total;
    size_t m_done = 0;
    bool m_show;
    bool m_drawn = false;
    std::string m_current;
    std::chrono::steady_clock::time_point m_start;
};

// Runs the jobs on `opt.Jobs` threads; returns the exit code.
int RunBatch(const std::vector<Job>& jobs, const Options& opt) {
    InterruptGuard guard;
    // The progress line is drawn only when stderr is a terminal and -q was not given.
    Reporter reporter(jobs.size(), !opt.Quiet && ::isatty(STDERR_FILENO));
    std::vector<JobResult> results(jobs.size());
    // Bytes rather than vector<bool>, whose packed bits would make writes from different threads
    // to neighbouring jobs race; each byte is read only after the joins.
    std::vector<uint8_t> started(jobs.size(), 0);  // one byte per job: written by its thread
    std::atomic<size_t> next{0};
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    size_t running = 0;
    auto worker = [&] {
        for (;;) {
            // Checked before taking each index: after Ctrl-C the jobs under way finish and no
            // worker takes another.
            if (g_interrupted.load()) break;
            // fetch_add gives each index to exactly one worker; an index past the end stops that
            // worker.
            const size_t i = next.fetch_add(1);
            if (i >= jobs.size()) break;
            started[i] = 1;
            reporter.Started(jobs[i].Input);
            results[i] = RunJob(jobs[i], opt, nullptr);
            reporter.Finished(results[i]);
        }
        // running is lowered under the mutex and the waiting thread is woken, so it sees the last
        // worker leave.
        std::lock_guard lock(doneMutex);
        --running;
        doneSignal.notify_all();
    };
    // Between one and Jobs threads, never more than the jobs: -j 8 with 3 jobs gives 3 threads,
    // and an empty list gives one thread that stops at once.
    const size_t threads = std::min(size_t(std::max(opt.Jobs, 1)), std::max(jobs.size(), size_t(1)));
    std::vector<std::thread> pool;
    running = threads;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    {
        std::unique_lock lock(doneMutex);
        while (running > 0) {
            // The wait wakes at least every 500 ms to redraw the clock; doneMutex is released
            // during the redraw so that finishing workers are not held up.
            doneSignal.wait_for(lock, std::chrono::milliseconds(500));
            lock.unlock();
            reporter.Tick();
            lock.lock();
        }
    }
    for (std::thread& t : pool) t.join();
    reporter.Done();

    size_t converted = 0, skipped = 0, failed = 0, notStarted = 0;
    int code = kExitOk;
    // Walked in job order, so the exit code is the first failure in input order whatever the
    // finishing order, as with -j 1.
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!started[i]) {
            ++notStarted;
            continue;
        }
        switch (results[i].What) {
            case Outcome::Converted: ++converted; break;
            case Outcome::Skipped: ++skipped; break;
            case Outcome::Failed:
                ++failed;
                if (code == kExitOk) code = results[i].Code;
                break;
        }
    }
    const bool interrupted = g_interrupted.load();
    if (!opt.Quiet) {
        std::string summary = std::to_string(converted) + " converted, " + std::to_string(skipped) +
                              " skipped, " + std::to_string(failed) + " failed";
        if (interrupted)
            summary = "interrupted: " + summary + ", " + std::to_string(notStarted) + " not started";
        char time[32];
        std::snprintf(time, sizeof time, " in %.1f s", reporter.Elapsed());
        std::fprintf(stderr, "velmora: %s%s\n", summary.c_str(), time);
    }
    // An interruption overrides any failure code.
    return interrupted ? kExitInterrupted : code;
}

// ---------------------------------------------------------------------------
// Planning: which files, and where each goes.

bool Hidden(const fs::path& p) {
    const std::string name = p.filename().string();
    return !name.empty() && name[0] == '.';
}

// Whether a folder walk takes the file: an extension of a kind that is read.
bool ImageExtension(const fs::path& p) {
    const std::string ext = p.extension().string();
    // Fewer than two characters means no extension or a lone dot; a format that is found must also
    // have a reader for the file to count.
    if (ext.size() < 2) return false;
    const TIEFileFormatInfo* e = FindFormatByExtension(ext);
    return e && e->ReadFunction;
}

std::string OutputName(const fs::path& dir, const fs::path& input, const std::string& to) {
    // The input's stem with the new extension, in dir: "photos/a.tif" with ".png" and dir "out"
    // gives "out/a.png", and "a.tar.gz" keeps "a.tar".
    return (dir / input.stem()).string() + to;
}

// The absolute form two names of one file share (symbolic links resolved
// where they exist).
std::string Key(const std::string& path) {
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and normalises the rest, so
    // outputs not yet written get keys too; on an error the absolute path is only normalised
    // lexically.
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) p = fs::absolute(path, ec).lexically_normal();
    return p.string();
}

// For a page name of a split ("dir/a-page-3.png"), the output name it comes
// from ("dir/a.png"); else empty.
std::string SplitOutputOf(const std::string& name) {
    const fs::path n(name);
    const std::string stem = n.stem().string();
    const size_t at = stem.rfind("-page-");
    // The last "-page-" must be followed by at least one character, all of them digits:
    // "a-page-.png" and "a-page-x.png" both give an empty result.
    if (at == std::string::npos || at + 6 == stem.size()) return {};
    if (!std::all_of(stem.begin() + ptrdiff_t(at + 6), stem.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return (n.parent_path() / (stem.substr(0, at) + n.extension().string())).string();
}

// Lists the jobs; false (after printing why) when the batch must not start.
bool Plan(const std::vector<std::string>& inputs, const Options& opt, std::vector<Job>& jobs) {
    const fs::path outDir(opt.OutputDir);
    // The output folder's key lets the walk below skip that folder when it lies inside an input
    // tree.
    const std::string outDirKey = opt.OutputDir.empty() ? std::string() : Key(opt.OutputDir);
    for (const std::string& input : inputs) {
        std::error_code ec;
        if (input == "-") {
            Job job;
            job.Input = input;
            job.FromStdin = true;
            jobs.push_back(job);
            continue;
        }
        // Anything that is not a folder, a missing path included, becomes a file job; a missing
        // input is reported when the job runs.
        if (!fs::is_directory(input, ec)) {
            Job job;
            job.Input = input;
            // Plain file inputs go beside themselves or flat into -o DIR; only walked folders
            // mirror their tree.
            job.Output =
                OutputName(opt.OutputDir.empty() ? fs::path(input).parent_path() : outDir, input, opt.To);
            jobs.push_back(job);
            continue;
        }
        if (!opt.Recursive) {
            Job job;
            job.Input = input;
            job.Refusal = "\"" + input + "\" is a folder (-r converts folder trees)";
            // Refused jobs still go through RunBatch, so the folder is reported as one failure
            // among the others.
            job.RefusalCode = kExitRead;
            jobs.push_back(job);
            continue;
        }
        std::vector<fs::path> found;
        const fs::path root(input);
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
        if (ec) {
            std::fprintf(stderr, "velmora: cannot read the folder \"%s\": %s\n", input.c_str(),
                         ec.message().c_str());
            return false;
        }
        for (; it != end; it.increment(ec)) {
            // An error from increment ends the walk; it is reported below, and the batch does not
            // start.
            if (ec) break;
            const fs::path& p = it->path();
            // disable_recursion_pending keeps the walk out of a hidden folder or the output
            // folder, not just off the entry itself.
            if (Hidden(p) || (!outDirKey.empty() && it->is_directory(ec) && Key(p.string()) == outDirKey)) {
                // Hidden entries (unfinished outputs among them) and the
                // output folder of this batch are not inputs.
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file(ec) && ImageExtension(p)) found.push_back(p);
        }
        if (ec) {
            std::fprintf(stderr, "velmora: cannot read the folder \"%s\": %s\n", input.c_str(),
                         ec.message().c_str());
            return false;
        }
        // Sorted so that job order, and with it the first failure's exit code, does not depend on
        // the order in which the folder is listed.
        std::sort(found.begin(), found.end());
        for (const fs::path& p : found) {
            Job job;
            job.Input = p.string();
            // Under -o, the file's folder relative to the walked root is kept: root "in", file
            // "in/a/b.tif", -o out and --to png give "out/a/b.png".
            const fs::path dir =
                opt.OutputDir.empty() ? p.parent_path() : outDir / p.parent_path().lexically_relative(root);
            job.Output = OutputName(dir.lexically_normal(), p, opt.To);
            jobs.push_back(job);
        }
    }

    // What would go wrong whatever the files hold, reported before any work.
    bool ok = true;
    std::map<std::string, std::string> outputs;  // key -> input
    // The inputs by their keys, and by the output a split would write them as.
    std::map<std::string, std::string> inputKeys;
    std::multimap<std::string, std::string> splitOutputs;
    for (const Job& job : jobs) {
        if (job.FromStdin || !job.Refusal.empty()) continue;
        const std::string key = Key(job.Input);
        inputKeys.emplace(key, job.Input);
        // An input named like a split page is also filed under the output name whose split would
        // write it.
        if (std::string base = SplitOutputOf(key); !base.empty()) splitOutputs.emplace(base, job.Input);
    }
    for (const Job& job : jobs) {
        if (job.FromStdin || job.ToStdout || !job.Refusal.empty()) continue;
        const std::string key = Key(job.Output);
        // emplace fails when the key is already taken, so both inputs of a collision are named.
        if (auto [it, fresh] = outputs.emplace(key, job.Input); !fresh) {
            std::fprintf(stderr, "velmora: \"%s\" and \"%s\" would both be written to \"%s\"\n",
                         it->second.c_str(), job.Input.c_str(), job.Output.c_str());
            ok = false;
        }
        std::vector<std::string> overwritten;
        if (auto it = inputKeys.find(key); it != inputKeys.end()) overwritten.push_back(it->second);
        // With inputs "a.tif" and "a-page-1.png" and --to png, "a.tif" goes to "a.png", whose
        // split would write "a-page-1.png", so the second input would be overwritten.
        for (auto [it, end] = splitOutputs.equal_range(key); it != end; ++it)
            overwritten.push_back(it->second);
        for (const std::string& input : overwritten) {
            std::fprintf(stderr, "velmora: converting \"%s\" would overwrite the input \"%s\"\n",
                         job.Input.c_str(), input.c_str());
            ok = false;
        }
    }
    if (!ok) std::fputs("velmora: nothing was converted\n", stderr);
    return ok;
}

// ---------------------------------------------------------------------------
// The single form, IN OUT, as it always was.

// Draws "[#####     ] 3/12" on stderr, in place.
void ShowPageProgress(int32_t page, int32_t pages) {
    constexpr int kWidth = 30;
    // page * 30 / pages in 64 bits: page 3 of 12 fills 7 of the 30 cells, and an unknown page
    // count fills the bar instead of dividing by zero.
    const int filled = pages > 0 ? int(int64_t(page) * kWidth / pages) : kWidth;
    std::fprintf(stderr, "\r[%s%s] %d/%d", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(kWidth - filled), ' ').c_str(), page, pages);
    std::fflush(stderr);
}

int RunSingleForm(const Job& job, const Options& opt) {
    const bool tty = !opt.Quiet && ::isatty(STDERR_FILENO);
    bool drew = false;
    const JobResult r = RunJob(job, opt, [&](int32_t page, int32_t pages) {
        // The bar appears only on a terminal, without -q, and for documents of more than 3 pages.
        if (tty && pages > 3) {
            ShowPageProgress(page, pages);
            drew = true;
        }
    });
    // Ends the bar's line so that the messages below start on a fresh one.
    if (drew) std::fputc('\n', stderr);
    for (const std::string& w : r.Warnings) std::fprintf(stderr, "velmora: warning: %s\n", w.c_str());
    if (r.What == Outcome::Failed) std::fprintf(stderr, "velmora: %s\n", r.Line.c_str());
    return r.Code;
}

// Headerless pixels of a size and layout the user gives, written as OUT.
int ConvertRaw(const std::string& form, const std::vector<std::string>& positional) {
    int32_t width = 0, height = 0;
    TIEPixelLayout layout = ieNone;
    TIERawBitmapParams raw;
    if (std::string error; !ParseRawBitmapForm(form, width, height, layout, raw, error)) return Usage(error);
    if (positional.size() != 2) return Usage("convert needs an input and an output file");
    const std::string& input = positional[0];
    if (!platform::FileExists(input)) {
        std::fprintf(stderr, "velmora: input file not found: %s\n", input.c_str());
        return kExitMissing;
    }
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    // The bitmap gets the form's size and layout before the load; a failed allocation is reported
    // as over the pixel limit.
    if (!io.Bitmap()->Allocate(width, height, layout)) {
        std::fprintf(stderr, "velmora: cannot read \"%s\": %d x %d exceeds the pixel limit\n", input.c_str(),
                     width, height);
        return kExitRead;
    }
    // Assigns only the TIERawBitmapParams part of the parameters and leaves the rest as they are.
    static_cast<TIERawBitmapParams&>(io.Params()) = raw;
    // The kind is given, since headerless pixels carry nothing to detect.
    io.LoadImageFileOfKind(input, fkBMPRAW);
    if (io.Aborted()) {
        std::fprintf(stderr, "velmora: cannot read \"%s\": %s\n", input.c_str(),
                     io.LastResult().Message.c_str());
        return kExitRead;
    }
    io.SaveImageFile(positional[1]);
    if (io.Aborted()) {
        std::fprintf(stderr, "velmora: cannot write \"%s\": %s\n", positional[1].c_str(),
                     io.LastResult().Message.c_str());
        return kExitWrite;
    }
    return kExitOk;
}

// PostScript and PDF outputs can hold several pages.
bool IsDocument(TIEFileKind kind) { return kind == fkPS || kind == fkPDF; }

}  // namespace

int ConvertCommand(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string rawSpec;
    bool otherOptions = false, batchOptions = false;
    Options opt;
    TIEConvertRequest& rq = opt.Request;
    // Each integer option names the request field it fills, so all of them parse the same way;
    // when an option is given twice, the last value wins.
    const std::map<std::string, int32_t*> options = {
        {"--width", &rq.NewWidth},       {"--height", &rq.NewHeight}, {"--rotate", &rq.Rotation},
        {"--color-mode", &rq.ColorMode}, {"--quality", &rq.Quality},  {"--page", &rq.PageNumber},
    };
    std::string to;
    int32_t jobs = 0;
    bool jobsGiven = false;
    bool onlyNames = false;  // after "--"
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // After "--" everything is a name, as are "-", an empty argument and anything not starting
        // with "-".
        if (onlyNames || a == "-" || a.empty() || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyNames = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            std::printf("%s\n%s", kConvertUsage, kConvertHelp);
            return kExitOk;
        }
        if (a == "--one-document") {
            rq.OneDocument = true;
            continue;
        }
        if (a == "-r" || a == "--recursive") {
            opt.Recursive = batchOptions = true;
            continue;
        }
        if (a == "-n" || a == "--no-clobber") {
            opt.NoClobber = true;
            continue;
        }
        if (a == "-q" || a == "--quiet") {
            opt.Quiet = true;
            continue;
        }
        // Options with a value: "--name value", "--name=value", "-o value",
        // "-j4".
        std::string name = a, value;
        bool hasValue = false;
        // --name=value splits at the first "="; a short option longer than two characters takes
        // the rest as its value, so "-j4" is -j with 4, while a bare "-o" takes the next argument.
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        } else if (a.rfind("--", 0) != 0 && a.size() > 2) {
            name = a.substr(0, 2);
            value = a.substr(2);
            hasValue = true;
        }
        if (name == "-o") name = "--output-dir";
        if (name == "-j") name = "--jobs";
        const bool known = name == "--raw" || name == "--to" || name == "--output-dir" || name == "--jobs" ||
                           options.count(name);
        if (!known) return Usage("unknown option " + name);
        if (!hasValue) {
            // The next argument is taken as the value even when it starts with "-".
            if (i + 1 >= args.size()) return Usage("option " + a + " needs a value");
            value = args[++i];
        }
        if (name == "--raw") {
            rawSpec = value;
        } else if (name == "--to") {
            to = value;
            batchOptions = true;
        } else if (name == "--output-dir") {
            opt.OutputDir = value;
            batchOptions = true;
        } else if (name == "--jobs") {
            // Refuses anything that is not a whole number from 1: "0", "-2" and "4x" all fail.
            if (!ParseInt(value, jobs) || jobs < 1)
                return Usage("option --jobs needs a number of files from 1, not \"" + value + "\"");
            jobsGiven = true;
        } else {
            otherOptions = true;
            if (!ParseInt(value, *options.at(name)))
                return Usage("option " + name + " needs an integer, not \"" + value + "\"");
        }
    }
    if (!rawSpec.empty()) {
        // otherOptions is set by the integer options, and batchOptions by --to, -o and -r.
        if (otherOptions || batchOptions) return Usage("--raw takes no other option");
        return ConvertRaw(rawSpec, positional);
    }
    if (rq.Rotation < 0 || rq.Rotation > 4) return Usage("--rotate takes 0 to 4");
    if (rq.PageNumber < 0) return Usage("--page takes a page number from 1 (0: all pages)");
    for (const std::string& p : positional)
        if (TrimPath(p).empty()) return Usage("the input and output file names must not be blank");
    if (!to.empty()) {
        if (to[0] != '.') to = "." + to;
        to = platform::LowerCase(to);
        // A dummy name "x" plus the extension asks which format, if any, is written under it.
        if (TIEImageIO::SaveKindOf("x" + to) == fkUnknown)
            return Usage("--to " + to.substr(1) +
                         ": no format is written under that extension (velmora formats --extensions)");
        opt.To = to;
    }
    // hardware_concurrency may return 0, so at least one job runs at a time.
    opt.Jobs = jobsGiven ? jobs : int(std::max(1u, std::thread::hardware_concurrency()));
    if (opt.OutputDir == "-") return Usage("-o takes a folder; - as the last name writes standard output");

    // Without --to, -o or -r, the arguments are read as the single IN OUT form.
    if (!batchOptions) {
        // The single form: IN OUT.
        if (positional.size() != 2)
            return Usage("convert needs an input and an output file (or --to FORMAT)");
        Job job;
        job.Input = positional[0];
        job.Output = positional[1];
        job.FromStdin = job.Input == "-";
        if (job.Output == "-") return Usage("writing standard output needs --to FORMAT");
        if (rq.OneDocument && !IsDocument(TIEImageIO::SaveKindOf(job.Output)))
            return Usage("--one-document needs a .pdf, .ps or .eps output");
        return RunSingleForm(job, opt);
    }
    if (opt.To.empty()) return Usage("a batch needs --to FORMAT");
    if (rq.OneDocument && !IsDocument(SaveKindOfExtension(opt.To)))
        return Usage("--one-document needs --to pdf, ps or eps");
    if (positional.empty()) return Usage("convert needs at least one input");
    // "- --to png -", "- --to png", "in.tif --to png -": standard output.
    const bool toStdout = (positional.size() >= 2 && positional.back() == "-") ||
                          (positional.size() == 1 && positional[0] == "-" && opt.OutputDir.empty());
    // "- --to png -", "- --to png" and "in.tif --to png -" write standard output; "- --to png -o
    // dir" does not.
    if (toStdout) {
        if (positional.size() > 2) return Usage("standard output takes one input");
        if (!opt.OutputDir.empty() || opt.Recursive) return Usage("standard output takes neither -o nor -r");
        Job job;
        job.Input = positional[0];
        job.FromStdin = job.Input == "-";
        job.ToStdout = true;
        // Forced quiet so that no page bar is drawn on stderr alongside the data on standard
        // output.
        opt.Quiet = true;
        return RunSingleForm(job, opt);
    }
    // Every case that reaches here with a "-" ends in this error, since a lone "-" without -o was
    // already taken as standard output above.
    if (std::count(positional.begin(), positional.end(), "-") > 0) {
        if (positional.size() > 1 || !opt.OutputDir.empty())
            return Usage("standard input goes to standard output (or to a named file, without --to)");
    }
    std::vector<Job> planned;
    if (!Plan(positional, opt, planned)) return kExitUsage;
    // The folder is created only after Plan has accepted the batch, so a refused batch leaves
    // nothing behind.
    if (!opt.OutputDir.empty()) {
        std::error_code ec;
        if (!fs::is_directory(opt.OutputDir, ec) && !fs::create_directories(opt.OutputDir, ec) && ec) {
            std::fprintf(stderr, "velmora: cannot create the folder \"%s\": %s\n", opt.OutputDir.c_str(),
                         ec.message().c_str());
            return kExitWrite;
        }
    }
    return RunBatch(planned, opt);
}

}  // namespace velmora::cli
