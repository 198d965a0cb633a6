/* The 32-bit test of VelmoraDLL.dll, run under wine by windll/wine-test.sh.
 *
 *   windll_test DLL CASES      runs every check; the exit code is the number of failures
 *
 * CASES is a UTF-8 text file, one case a line, fields separated by tabs:
 *   convert  W|A  INPUT  OUTPUT  width height rotation colormode quality page
 *       a conversion with both paths passed as UTF-16 (W) or as ANSI text in
 *       the system code page (A); the script compares the outputs' pixels with
 *       those of the Linux build
 *   corrupt  INPUT  OUTPUT
 *       a damaged file: the call must return (nothing may escape the export)
 *
 * The child modes "guard" and "corrupt" run in a process of their own, so that
 * a fault is reported as a failed check instead of ending the run. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

typedef void(__stdcall* ConvertImageFn)(const void*, const void*, int32_t, int32_t, int32_t, int32_t, int32_t,
                                        int32_t);

static int g_failures, g_passed;

static void Check(int ok, const char* what, ...) {
    va_list ap;
    va_start(ap, what);
    printf("%s: ", ok ? "ok" : "FAIL");
    vprintf(what, ap);
    printf("\n");
    fflush(stdout);
    va_end(ap);
    if (ok)
        ++g_passed;
    else
        ++g_failures;
}

/* ---- cases ---------------------------------------------------------------- */

typedef struct {
    char kind[16];
    char encoding;
    char input[512], output[512]; /* UTF-8 */
    int32_t opt[6];
} Case;

static Case g_cases[256];
static int g_caseCount;

static int ReadCases(const char* file) {
    FILE* f = fopen(file, "rb");
    char line[1400];
    if (!f) return 0;
    while (g_caseCount < (int)(sizeof g_cases / sizeof g_cases[0]) && fgets(line, sizeof line, f)) {
        Case* c = &g_cases[g_caseCount];
        char* field[11];
        int n = 0;
        char* t = line;
        line[strcspn(line, "\r\n")] = '\0';
        while (n < 11) {
            field[n++] = t;
            t = strchr(t, '\t');
            if (!t) break;
            *t++ = '\0';
        }
        memset(c, 0, sizeof *c);
        if (n == 10 && strcmp(field[0], "convert") == 0) {
            strcpy(c->kind, "convert");
            c->encoding = field[1][0];
            snprintf(c->input, sizeof c->input, "%s", field[2]);
            snprintf(c->output, sizeof c->output, "%s", field[3]);
            for (int i = 0; i < 6; ++i) c->opt[i] = (int32_t)atoi(field[4 + i]);
            ++g_caseCount;
        } else if (n == 3 && strcmp(field[0], "corrupt") == 0) {
            strcpy(c->kind, "corrupt");
            snprintf(c->input, sizeof c->input, "%s", field[1]);
            snprintf(c->output, sizeof c->output, "%s", field[2]);
            ++g_caseCount;
        }
    }
    fclose(f);
    return g_caseCount;
}

static void Wide(const char* utf8, wchar_t* out, int size) {
    if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, size)) out[0] = 0;
}

/* The UTF-8 name as 8-bit text in the system code page; false when the code
 * page cannot hold it. */
static int Ansi(const char* utf8, char* out, int size) {
    wchar_t w[512];
    BOOL lossy = FALSE;
    Wide(utf8, w, 512);
    if (!WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w, -1, out, size, NULL, &lossy)) return 0;
    return !lossy;
}

static int Exists(const char* utf8) {
    wchar_t w[512];
    Wide(utf8, w, 512);
    return GetFileAttributesW(w) != INVALID_FILE_ATTRIBUTES;
}

/* The outputs a conversion names: the file itself, or its pages. */
static int OutputWritten(const Case* c) {
    char page[600];
    const char* dot = strrchr(c->output, '.');
    if (Exists(c->output)) return 1;
    if (!dot) return 0;
    snprintf(page, sizeof page, "%.*s-page-%d%s", (int)(dot - c->output), c->output,
             c->opt[5] > 0 ? c->opt[5] : 1, dot);
    return Exists(page);
}

/* ---- calls ---------------------------------------------------------------- */

/* A call with the arguments pushed by hand, the stack pointer compared before
 * and after: the callee must remove its 32 bytes of arguments. */
static int CallWithStackCheck(ConvertImageFn f, const void* in, const void* out, const int32_t* opt) {
    uintptr_t args[8] = {(uintptr_t)in,     (uintptr_t)out,    (uintptr_t)opt[0], (uintptr_t)opt[1],
                         (uintptr_t)opt[2], (uintptr_t)opt[3], (uintptr_t)opt[4], (uintptr_t)opt[5]};
    uintptr_t before, after;
    __asm__ volatile(
        "movl %%esp, %%ebx\n\t"
        "pushl 28(%%esi)\n\t"
        "pushl 24(%%esi)\n\t"
        "pushl 20(%%esi)\n\t"
        "pushl 16(%%esi)\n\t"
        "pushl 12(%%esi)\n\t"
        "pushl 8(%%esi)\n\t"
        "pushl 4(%%esi)\n\t"
        "pushl (%%esi)\n\t"
        "call *%%edi\n\t"
        "movl %%esp, %%eax\n\t"
        "movl %%ebx, %%esp\n\t" /* restored either way: a wrong convention is reported, not crashed on */
        : "=&b"(before), "=&a"(after)
        : "S"(args), "D"(f)
        : "ecx", "edx", "memory", "cc");
    return before == after;
}

static void RunConversion(ConvertImageFn f, const Case* c, int handPushed) {
    wchar_t win[512], wout[512];
    char ain[512], aout[512];
    const void *in, *out;
    if (c->encoding == 'W') {
        Wide(c->input, win, 512);
        Wide(c->output, wout, 512);
        in = win;
        out = wout;
    } else {
        if (!Ansi(c->input, ain, sizeof ain) || !Ansi(c->output, aout, sizeof aout)) {
            Check(0, "ANSI %s -> %s: code page %u cannot hold the names", c->input, c->output, GetACP());
            return;
        }
        in = ain;
        out = aout;
    }
    if (handPushed)
        Check(CallWithStackCheck(f, in, out, c->opt), "hand-pushed call: the stack is balanced after it");
    else
        f(in, out, c->opt[0], c->opt[1], c->opt[2], c->opt[3], c->opt[4], c->opt[5]);
    Check(OutputWritten(c), "%s %s -> %s (%d %d %d %d %d %d)", c->encoding == 'W' ? "UTF-16" : "ANSI",
          c->input, c->output, c->opt[0], c->opt[1], c->opt[2], c->opt[3], c->opt[4], c->opt[5]);
}

/* ---- the missing-file message --------------------------------------------- */

static volatile LONG g_boxFound;
static wchar_t g_boxText[512];

/* Finds the message box by its class and caption, reads its text and presses
 * its OK button. */
static DWORD WINAPI BoxWatcher(LPVOID unused) {
    (void)unused;
    for (int i = 0; i < 600; ++i) {
        HWND h = FindWindowW(L"#32770", L"VelmoraDLL");
        if (h) {
            GetDlgItemTextW(h, 0xFFFF, g_boxText, 512);
            InterlockedExchange(&g_boxFound, 1);
            PostMessageW(h, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(50);
    }
    return 1;
}

static void MissingFileMessage(ConvertImageFn f) {
    static const wchar_t missing[] = L"no-such-\x00E9t\x00E9.png";
    wchar_t expected[600];
    HANDLE watcher;
    g_boxFound = 0;
    watcher = CreateThread(NULL, 0, BoxWatcher, NULL, 0, NULL);
    f(missing, L"never-written.png", 0, 0, 0, 0, -1, 0);
    WaitForSingleObject(watcher, 40000);
    CloseHandle(watcher);
    Check(g_boxFound != 0, "missing input: a message box captioned \"VelmoraDLL\" was shown and dismissed");
    /* Neither reading names a file, so the message shows the ANSI reading of
     * the argument; the UTF-16 string read as 8-bit text ends after its first
     * character. */
    swprintf(expected, 600, L"The file \"n\" not found.");
    Check(g_boxFound && wcscmp(g_boxText, expected) == 0, "missing input: the text is \"%ls\"", g_boxText);
    Check(GetFileAttributesW(L"never-written.png") == INVALID_FILE_ATTRIBUTES,
          "missing input: no output file");

    g_boxFound = 0;
    watcher = CreateThread(NULL, 0, BoxWatcher, NULL, 0, NULL);
    f("missing dir\\gone.bmp", "never-written.png", 0, 0, 0, 0, -1, 0);
    WaitForSingleObject(watcher, 40000);
    CloseHandle(watcher);
    Check(g_boxFound && wcscmp(g_boxText, L"The file \"missing dir\\gone.bmp\" not found.") == 0,
          "missing ANSI input: the text is \"%ls\"", g_boxText);
}

/* ---- child modes ---------------------------------------------------------- */

/* An ANSI input path of odd length whose terminator is the last byte before
 * a page that cannot be read: reading it as UTF-16 without a bound faults. */
static int GuardChild(ConvertImageFn f, const char* input, const char* output) {
    char* base = (char*)VirtualAlloc(NULL, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    DWORD old;
    size_t n = strlen(input) + 1, m = strlen(output) + 1;
    if (!base || !VirtualProtect(base + 4096, 4096, PAGE_NOACCESS, &old)) return 90;
    memcpy(base + 4096 - n, input, n);
    memcpy(base + 4096 - n - 64 - m, output, m);
    SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
    f(base + 4096 - n, base + 4096 - n - 64 - m, 0, 0, 0, 0, -1, 0);
    return Exists(output) ? 0 : 91;
}

static int CorruptChild(ConvertImageFn f) {
    SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
    for (int i = 0; i < g_caseCount; ++i) {
        wchar_t in[512], out[512];
        if (strcmp(g_cases[i].kind, "corrupt") != 0) continue;
        Wide(g_cases[i].input, in, 512);
        Wide(g_cases[i].output, out, 512);
        f(in, out, 0, 0, 0, 0, -1, 0);
        printf("ok: damaged %s: the call returned\n", g_cases[i].input);
        fflush(stdout);
    }
    return 0;
}

static DWORD RunChild(const char* self, const char* dll, const char* mode) {
    char cmd[1200];
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    DWORD code = 0xFFFFFFFF;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    snprintf(cmd, sizeof cmd, "\"%s\" \"%s\" %s", self, dll, mode);
    fflush(stdout);
    if (!CreateProcessA(NULL, cmd, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return code;
    if (WaitForSingleObject(pi.hProcess, 600000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 0xDEAD);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

int main(int argc, char** argv) {
    const char* dll = argc > 1 ? argv[1] : "VelmoraDLL.dll";
    const char* cases = argc > 2 ? argv[2] : "cases.txt";
    HMODULE m = LoadLibraryA(dll);
    ConvertImageFn f;
    if (!m) {
        printf("FAIL: LoadLibrary(%s): error %lu\n", dll, GetLastError());
        return 100;
    }
    f = (ConvertImageFn)(void (*)(void))GetProcAddress(m, "ConvertImage");
    if (!f) {
        printf("FAIL: no export named ConvertImage\n");
        return 101;
    }
    if (argc > 4 && strcmp(argv[2], "guard") == 0) return GuardChild(f, argv[3], argv[4]);
    if (argc > 3 && strcmp(argv[2], "corrupt") == 0) {
        ReadCases(argv[3]);
        return CorruptChild(f);
    }

    Check(1, "ConvertImage is exported");
    Check(!GetProcAddress(m, "ConvertImage@32") && !GetProcAddress(m, "_ConvertImage@32") &&
              !GetProcAddress(m, "_ConvertImage"),
          "no decorated name is exported");
    ReadCases(cases);
    Check(g_caseCount > 0, "%d cases read from %s (system code page %u)", g_caseCount, cases, GetACP());

    int first = 1;
    for (int i = 0; i < g_caseCount; ++i) {
        if (strcmp(g_cases[i].kind, "convert") != 0) continue;
        RunConversion(f, &g_cases[i], first);
        first = 0;
    }

    MissingFileMessage(f);

    {
        char mode[200];
        DWORD code;
        snprintf(mode, sizeof mode, "guard \"guard-in.png\" \"guard-out.bmp\"");
        code = RunChild(argv[0], dll, mode);
        Check(code == 0,
              "ANSI path ending at an unreadable page: read without a fault and converted (exit 0x%lx)",
              code);
        snprintf(mode, sizeof mode, "corrupt \"%s\"", cases);
        code = RunChild(argv[0], dll, mode);
        Check(code == 0, "damaged inputs: every call returned (exit 0x%lx)", code);
    }

    printf("%d passed, %d failed\n", g_passed, g_failures);
    FreeLibrary(m);
    return g_failures;
}
