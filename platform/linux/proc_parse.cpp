/*
 * Turns the text of Linux /proc files into field structs: per-process stat, status, statm and
 * maps, plus loadavg, the system stat and meminfo. It also flattens a NUL-separated cmdline,
 * cleans exe link targets and classifies library names, ELF headers and machine names. Every
 * parser takes the whole file as one string_view and fills a local struct. It assigns to its
 * output only once the whole parse has succeeded, so a false return leaves the caller's value
 * untouched. Shared helpers split on blanks, convert with from_chars, and walk "Key: value" lines;
 * no state survives between calls.
 */
#include "platform/proc_parse.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace
{

// Blanks are space, tab and newline only. The token is returned and rest is advanced past it, so
// rest "  12 ab" gives "12" and leaves " ab". Only blanks or nothing left gives an empty token.
std::string_view next_token(std::string_view& rest)
{
    size_t b = 0;
    while (b < rest.size() && (rest[b] == ' ' || rest[b] == '\t' || rest[b] == '\n'))
        ++b;
    size_t e = b;
    while (e < rest.size() && rest[e] != ' ' && rest[e] != '\t' && rest[e] != '\n')
        ++e;
    std::string_view tok = rest.substr(b, e - b);
    rest.remove_prefix(e);
    return tok;
}

template <typename T> bool to_num(std::string_view tok, T& out)
{
    if (tok.empty())
        return false;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    // The whole token must convert: "12x" fails because ptr stops at 'x', and overflow fails
    // through ec. For unsigned T a leading '-' is rejected.
    return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

// Calls f(key, value) for each "Key: value" line; value without leading blanks.
template <typename F> void for_each_key_line(std::string_view text, F f)
{
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A final line without a newline consumes all that is left, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // The key ends at the first colon, so the value may itself hold colons. Lines with no
        // colon are skipped.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        f(line.substr(0, colon), value);
    }
}

// "1234 kB" -> bytes; false for anything else.
bool kb_value(std::string_view value, uint64_t& out)
{
    std::string_view rest = value;
    uint64_t n = 0;
    // "1234 kB" gives 1234 * 1024 = 1263616, and a bare "1234" is taken as 1234. Any other unit,
    // or a count whose product would pass UINT64_MAX, fails.
    if (!to_num(next_token(rest), n))
        return false;
    std::string_view unit = next_token(rest);
    if (unit == "kB") {
        if (n > UINT64_MAX / 1024)
            return false;
        n *= 1024;
    } else if (!unit.empty())
        return false;
    out = n;
    return true;
}

bool starts_with(std::string_view s, std::string_view p)
{
    // substr clamps at the end of s, so an s shorter than p compares unequal.
    return s.substr(0, p.size()) == p;
}

bool iequal_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string lower_ascii(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return r;
}

} // namespace

bool proc_stat__parse(std::string_view text, proc_stat_fields& out)
{
    // The name may hold spaces and parentheses, so it runs from the first '(' to the last ')'. For
    // example, "7 (a) b) S ..." gives comm "a) b".
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    proc_stat_fields f;
    std::string_view head = text.substr(0, open);
    if (!to_num(next_token(head), f.pid))
        return false;
    f.comm.assign(text.substr(open + 1, close - open - 1));

    // Fields 3 onwards, counted from the state letter.
    std::string_view rest = text.substr(close + 1);
    // Token i is field i + 3. So tok[1] is field 4 and tok[19] is field 22, the start time. Fewer
    // than 22 tokens fails.
    std::string_view tok[22];
    for (auto& t : tok) {
        t = next_token(rest);
        if (t.empty())
            return false;
    }
    if (tok[0].size() != 1)
        return false;
    f.state = tok[0][0];
    uint64_t unused = 0;
    int64_t priority = 0;
    // All listed tokens must be numbers. priority and tok[18] are checked this way and then
    // dropped; priority is signed because it can be negative.
    bool ok = to_num(tok[1], f.ppid) && to_num(tok[6], f.flags) && to_num(tok[11], f.utime) &&
              to_num(tok[12], f.stime) && to_num(tok[15], priority) && to_num(tok[16], f.nice) &&
              to_num(tok[17], f.num_threads) && to_num(tok[18], unused) && to_num(tok[19], f.starttime) &&
              to_num(tok[20], f.vsize) && to_num(tok[21], f.rss_pages);
    if (!ok)
        return false;
    // Fields 25 onwards; a kernel that ends earlier gives what it has. One
    // pass over the characters: this runs for every process that ran.
    uint64_t mark = 0, seen = 0;
    const char* p = rest.data();
    const char* const end = p + rest.size();
    // rest now starts after field 24, so counting resumes at 25. The loop stops at a newline, the
    // end of the text, or after field 51.
    for (int field = 25; field <= 51; ++field) {
        while (p < end && *p == ' ')
            ++p;
        if (p == end || *p == '\n')
            break;
        // Unwanted fields are still consumed digit by digit so the count stays aligned.
        const bool wanted = (field >= 26 && field <= 28) || field >= 45;
        uint64_t value = 0;
        for (; p < end && *p != ' ' && *p != '\n'; ++p)
            value = value * 10 + uint64_t(*p - '0');
        if (wanted) {
            seen |= value;
            // Each wanted value is folded in with xor and then multiplied and offset, so both the
            // values and their order change the mark.
            mark = (mark ^ value) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
        }
    }
    // seen ORs the wanted values together. It stays zero only when every wanted field read was 0
    // or none was present, and then image_mark is 0.
    f.image_mark = seen ? mark : 0;
    out = std::move(f);
    return true;
}

bool proc_status__parse(std::string_view text, proc_status_fields& out)
{
    proc_status_fields f;
    bool saw_name = false;
    bool ok = true;
    // Keys not listed are ignored, and absent keys keep the struct's defaults. A repeated key
    // overwrites the earlier value.
    for_each_key_line(text, [&](std::string_view key, std::string_view value) {
        if (key == "Name")
            saw_name = true;
        else if (key == "Uid") {
            std::string_view rest = value;
            // Real then effective uid, the first two numbers. Once ok is false, the && skips all
            // later conversions.
            ok = ok && to_num(next_token(rest), f.uid_real) && to_num(next_token(rest), f.uid_effective);
        } else if (key == "VmRSS")
            ok = ok && kb_value(value, f.vm_rss);
        else if (key == "VmHWM")
            ok = ok && kb_value(value, f.vm_hwm);
        else if (key == "VmSwap")
            ok = ok && kb_value(value, f.vm_swap);
        else if (key == "RssAnon")
            ok = ok && kb_value(value, f.rss_anon);
        else if (key == "VmSize")
            ok = ok && kb_value(value, f.vm_size);
        else if (key == "Threads") {
            std::string_view rest = value;
            ok = ok && to_num(next_token(rest), f.threads);
        }
    });
    // A missing Name line, or any listed key with a malformed value, fails the whole parse.
    if (!ok || !saw_name)
        return false;
    out = f;
    return true;
}

bool proc_statm__parse(std::string_view text, proc_statm_fields& out)
{
    std::string_view rest = text;
    proc_statm_fields f;
    if (!to_num(next_token(rest), f.size) || !to_num(next_token(rest), f.resident) ||
        !to_num(next_token(rest), f.shared))
        return false;
    // text, lib and data follow; they must be there, though nothing uses them.
    for (int i = 0; i < 4; ++i) {
        uint64_t unused = 0;
        // Seven numbers in all must be present; tokens after the seventh are ignored.
        if (!to_num(next_token(rest), unused))
            return false;
    }
    out = f;
    return true;
}

bool proc_loadavg__parse_last_pid(std::string_view text, uint32_t& pid)
{
    std::string_view rest = text;
    std::string_view token;
    for (int i = 0; i < 5; ++i)
        token = next_token(rest);
    uint32_t value = 0;
    // The fifth token must be a number and be the last. "0.10 0.20 0.30 1/234 5678" gives 5678.
    // Fewer than five tokens leaves token empty, which fails.
    if (!to_num(token, value) || !next_token(rest).empty())
        return false;
    pid = value;
    return true;
}

bool proc_cpu_stat__parse(std::string_view text, std::vector<proc_cpu_ticks>& cpus, uint64_t& btime)
{
    std::vector<proc_cpu_ticks> found;
    uint64_t bt = 0;
    bool any = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        std::string_view rest = line;
        std::string_view key = next_token(rest);
        if (key == "btime") {
            if (!to_num(next_token(rest), bt))
                return false;
            continue;
        }
        // Only keys of the form "cpuN" go on. Any longer key starting with "cpu" whose remainder
        // is not a number fails the whole parse below.
        if (key.size() <= 3 || !starts_with(key, "cpu"))
            continue; // the aggregate "cpu" line and everything else
        uint32_t index = 0;
        // A machine has at most a few thousand processors; a larger number is damage.
        if (!to_num(key.substr(3), index) || index >= 65536)
            return false;
        uint64_t v[8] = {};
        int n = 0;
        // At most eight columns are read, and later ones are ignored. total sums only those read.
        for (; n < 8; ++n) {
            std::string_view t = next_token(rest);
            if (t.empty())
                break;
            if (!to_num(t, v[n]))
                return false;
        }
        if (n < 4)
            return false;
        proc_cpu_ticks c;
        c.present = true;
        for (int i = 0; i < n; ++i)
            c.total += v[i]; // guest time is already inside user time
        // The fourth and fifth columns. With only four columns, v[4] stays 0 from the initializer.
        c.idle = v[3] + v[4];
        // Entries for indexes with no line stay default-constructed. A repeated index keeps the
        // later line.
        if (found.size() <= index)
            found.resize(index + 1);
        found[index] = c;
        any = true;
    }
    if (!any)
        return false;
    cpus = std::move(found);
    btime = bt;
    return true;
}

double proc_cpu_ticks__busy_percent(const proc_cpu_ticks& before, const proc_cpu_ticks& after)
{
    if (!before.present || !after.present)
        return 0.0;
    // Differences go through int64_t, so a counter that went backwards gives a negative total and
    // the function returns 0. Example: total 1000 to 1400 and idle 500 to 800 give (400 - 300) /
    // 400 = 25%.
    double total = double(int64_t(after.total - before.total));
    double idle = double(int64_t(after.idle - before.idle));
    if (!(total > 0.0))
        return 0.0;
    double busy = (total - idle) / total * 100.0;
    // The clamp covers idle growing more than total.
    return std::clamp(busy, 0.0, 100.0);
}

bool proc_meminfo__parse(std::string_view text, proc_meminfo_fields& out)
{
    proc_meminfo_fields f;
    uint64_t mem_free = 0, buffers = 0, cached = 0;
    bool have_total = false, have_available = false;
    for_each_key_line(text, [&](std::string_view key, std::string_view value) {
        uint64_t v = 0;
        // Unlike status, lines whose value is not a kB number are skipped rather than failing the
        // parse.
        if (!kb_value(value, v))
            return;
        if (key == "MemTotal") {
            f.mem_total = v;
            have_total = true;
        } else if (key == "MemAvailable") {
            f.mem_available = v;
            have_available = true;
        } else if (key == "MemFree")
            mem_free = v;
        else if (key == "Buffers")
            buffers = v;
        else if (key == "Cached")
            cached = v;
        else if (key == "SwapTotal")
            f.swap_total = v;
        else if (key == "SwapFree")
            f.swap_free = v;
        else if (key == "CommitLimit")
            f.commit_limit = v;
        else if (key == "Committed_AS")
            f.committed_as = v;
    });
    // MemTotal must be present and nonzero.
    if (!have_total || f.mem_total == 0)
        return false;
    if (!have_available)
        f.mem_available = mem_free + buffers + cached;
    f.mem_available = std::min(f.mem_available, f.mem_total);
    out = f;
    return true;
}

std::string proc_cmdline__join(std::string_view raw)
{
    // Trailing NULs are dropped first, so "a\0b\0" splits into two arguments, not three.
    while (!raw.empty() && raw.back() == '\0')
        raw.remove_suffix(1);
    std::vector<std::string_view> args;
    while (true) {
        size_t z = raw.find('\0');
        args.push_back(raw.substr(0, z));
        // Inner runs of NULs yield empty arguments, which are written as "".
        if (z == std::string_view::npos)
            break;
        raw.remove_prefix(z + 1);
    }
    if (args.size() == 1)
        return std::string(args[0]);
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ' ';
        std::string_view a = args[i];
        // "a\0b c" becomes a "b c": only empty arguments and those with a space or tab are quoted.
        bool quote = a.empty() || a.find_first_of(" \t") != std::string_view::npos;
        if (quote)
            out += '"';
        out += a;
        if (quote)
            out += '"';
    }
    return out;
}

bool library_name__is_3d(std::string_view name)
{
    // Linux loaders and vendor libraries. "libGL" alone would also catch libGLU
    // and, folded, libglib, so each prefix ends where the library's name does.
    static constexpr std::string_view linux_prefixes[] = {
        "libGL.so",     "libGLX.so",       "libGLX_",           "libEGL.so",        "libEGL_",
        "libOpenGL.so", "libGLESv1_CM.so", "libGLESv2.so",      "libGLESv1_CM_",    "libGLESv2_",
        "libvulkan.so", "libnvidia-gl",    "libnvidia-eglcore", "libnvidia-glcore", "libnvidia-glsi",
    };
    // The Linux prefixes compare with case kept. Only the .dll check below folds letters.
    for (std::string_view p : linux_prefixes)
        if (starts_with(name, p))
            return true;

    // Windows module names: "OpenGL*.dll", "d3d*.dll", "d2d*.dll", "Vulkan-*.dll",
    // "Mantle32.dll", "Mantle64.dll", letters folded.
    std::string lower = lower_ascii(name);
    std::string_view l = lower;
    // Only names ending in ".dll" after folding get the Windows checks.
    if (l.size() >= 4 && l.substr(l.size() - 4) == ".dll") {
        std::string_view stem = l.substr(0, l.size() - 4);
        for (std::string_view p : {"opengl", "d3d", "d2d", "vulkan-"})
            if (starts_with(stem, p))
                return true;
        if (iequal_ascii(name, "Mantle32.dll") || iequal_ascii(name, "Mantle64.dll"))
            return true;
    }
    return false;
}

bool proc_maps__names_3d_library(std::string_view text)
{
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // address perms offset dev inode, then the path (which may hold spaces)
        std::string_view rest = line;
        // Fewer than five fields leaves rest empty, and the line is skipped below.
        for (int i = 0; i < 5; ++i)
            if (next_token(rest).empty())
                break;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        // Only absolute paths are tested. Bracketed names and anonymous mappings are skipped.
        if (rest.empty() || rest.front() != '/')
            continue;
        size_t slash = rest.rfind('/');
        // Only the part after the last '/' is matched.
        std::string_view file = rest.substr(slash + 1);
        if (library_name__is_3d(file))
            return true;
    }
    return false;
}

int elf_header__class(const uint8_t* bytes, size_t count)
{
    // Needs the four magic bytes 0x7f 'E' 'L' 'F' plus the class byte.
    if (!bytes || count < 5 ||
        std::memcmp(bytes,
                    "\x7f"
                    "ELF",
                    4) != 0)
        return 0;
    // Class 1 gives 32, class 2 gives 64, and anything else gives 0.
    return bytes[4] == 1 ? 32 : bytes[4] == 2 ? 64 : 0;
}

int machine_name__bits(std::string_view machine)
{
    // Every 64-bit Linux architecture says so in its name but s390x.
    return machine.find("64") != std::string_view::npos || machine == "s390x" ? 64 : 32;
}

std::string proc_exe__clean(std::string_view link)
{
    constexpr std::string_view deleted = " (deleted)";
    // Only a suffix with something before it is stripped, so a link that is exactly " (deleted)"
    // is returned unchanged.
    if (link.size() > deleted.size() && link.substr(link.size() - deleted.size()) == deleted)
        link.remove_suffix(deleted.size());
    return std::string(link);
}
