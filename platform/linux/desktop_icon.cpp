/*
 * Finds a picture for a running program from the desktop entries in each data folder's
 * applications folder, and scales it to a square image. entries_for scans the Exec, TryExec and
 * Icon values of every .desktop file and caches them once per list of folders.
 * desktop_icon__for_executable matches the executable against those entries, first by resolved
 * absolute path and then by bare file name, and load_icon_named turns the matching icon name into
 * candidate PNG paths. Each PNG is decoded by png__decode_file and resized by
 * rgba__scale_over_white into opaque pixels over white. desktop_icon__default supplies a stock
 * icon, or a drawn window when no stock icon loads.
 */
#include "platform/desktop_icon.h"

#include "platform/linux/proc_file.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <mutex>
#include <png.h>
#include <sys/stat.h>

namespace
{

// One program that a desktop entry starts, paired with that entry's Icon value; an entry with both
// Exec and TryExec yields two of these with the same icon.
struct desktop_entry {
    std::string exec_path; // as resolved, when the entry names an absolute path
    std::string exec_name; // the file name of the program
    std::string icon;
};

// Everything after the last slash; a path with no slash comes back whole, and "/usr/bin/" gives an
// empty name.
std::string file_name_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The canonical path from realpath, with links and dot parts resolved; when that fails, for
// instance for a missing file, the path comes back unchanged so it can still be compared
// literally.
std::string resolved(const std::string& path)
{
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf))
        return buf;
    return path;
}

// The program an Exec or TryExec value starts: the first word, quotes
// removed, "env" and its VAR=value words skipped.
std::string exec_program(const std::string& value)
{
    std::vector<std::string> words;
    std::string cur;
    bool quoted = false, any = false;
    // Double quotes only toggle quoting and are dropped, and spaces or tabs inside quotes stay in
    // the word; the any flag keeps a word made only of quotes, so "" yields an empty word rather
    // than none.
    for (char c : value) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any || !cur.empty())
                words.push_back(cur);
            cur.clear();
            any = false;
        } else
            cur += c;
    }
    if (any || !cur.empty())
        words.push_back(cur);
    size_t i = 0;
    // For env FOO=1 -i "/opt/my app/run" %U the words are env, FOO=1, -i, /opt/my app/run and %U;
    // env and the two words after it are skipped and /opt/my app/run is returned. An empty value,
    // or env with nothing after it, gives an empty string.
    if (i < words.size() && file_name_of(words[i]) == "env") {
        ++i;
        while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].starts_with("-")))
            ++i;
    }
    return i < words.size() ? words[i] : std::string();
}

void add_entry(std::vector<desktop_entry>& entries, const std::string& program, const std::string& icon)
{
    // An empty program or icon adds nothing, so load_icon_named never receives an empty icon name
    // from an entry.
    if (program.empty() || icon.empty())
        return;
    desktop_entry e;
    e.exec_name = file_name_of(program);
    // Only absolute programs get a path, which is how the two passes of
    // desktop_icon__for_executable tell path entries from name entries.
    if (program.front() == '/')
        e.exec_path = resolved(program);
    e.icon = icon;
    entries.push_back(std::move(e));
}

void read_desktop_file(int dirfd, const char* name, std::vector<desktop_entry>& entries)
{
    std::string text;
    // A file that cannot be read within the limit is skipped entirely.
    if (proc_file::read_at(dirfd, name, text, 256 * 1024) != 0)
        return;
    bool in_main = false;
    std::string exec, try_exec, icon;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Keys count only between [Desktop Entry] and the next header, so actions and other groups
        // cannot override the main values.
        if (line.starts_with("[")) {
            in_main = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main)
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Keys are compared whole, so localised forms such as Icon[de] are ignored; when a key
        // repeats inside the group, the last one wins.
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        if (key == "Exec")
            exec = value;
        else if (key == "TryExec")
            try_exec = value;
        else if (key == "Icon")
            icon = value;
    }
    // Exec and TryExec may name different programs; both are recorded so that either executable
    // finds the icon.
    add_entry(entries, exec_program(exec), icon);
    if (!try_exec.empty())
        add_entry(entries, exec_program(try_exec), icon);
}

// The entries of every applications folder, read once per set of folders:
// scanning them per process would cost more than the whole poll.
const std::vector<desktop_entry>& entries_for(const std::vector<std::string>& data_dirs)
{
    // The cache is only ever added to, and map nodes do not move on later inserts, so the returned
    // reference stays valid after the lock is released.
    static std::mutex lock;
    static std::map<std::vector<std::string>, std::vector<desktop_entry>> cache;
    std::lock_guard<std::mutex> g(lock);
    // The key is the whole ordered list, so the same folders in another order are scanned again as
    // a separate entry.
    auto it = cache.find(data_dirs);
    if (it != cache.end())
        return it->second;
    std::vector<desktop_entry> entries;
    // Entries keep folder order, and the first matching entry with a loadable icon wins, so an
    // earlier data folder takes precedence; within one folder the order is whatever readdir
    // yields.
    for (const std::string& dir : data_dirs) {
        std::string apps = dir + "/applications";
        DIR* d = ::opendir(apps.c_str());
        if (!d)
            continue;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // The name must be longer than the suffix, so a file called just .desktop is skipped.
            if (n.size() > 8 && n.ends_with(".desktop"))
                read_desktop_file(::dirfd(d), e->d_name, entries);
        }
        ::closedir(d);
    }
    return cache.emplace(data_dirs, std::move(entries)).first->second;
}

bool is_file(const std::string& path)
{
    struct stat st {
    };
    // stat follows links; only an existing regular file passes, so folders and missing paths are
    // skipped before decoding.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A PNG for an icon name: an absolute path as it stands, else the hicolor
// theme (sizes nearest the one wanted first), then pixmaps.
bool load_icon_named(const std::string& icon, const std::vector<std::string>& data_dirs, uint32_t size,
                     desktop_icon__pixels& out, const std::vector<std::string>& themes = {"hicolor"})
{
    std::vector<std::string> candidates;
    // An absolute Icon value is the only candidate tried; themes and pixmaps are not searched for
    // it.
    if (icon.front() == '/')
        candidates.push_back(icon);
    else {
        std::string name = icon.ends_with(".png") ? icon.substr(0, icon.size() - 4) : icon;
        // A relative name with a slash inside is refused, so it cannot reach into other folders.
        if (name.find('/') != std::string::npos)
            return false;
        std::vector<uint32_t> sizes = {16, 22, 24, 32, 48, 64, 96, 128, 256, 512};
        // For a wanted size of 40 the costs are 8 for 48, 24 for 64 and 32 for 32, so the order
        // starts 48, 64, 32; stable_sort keeps equal costs in ascending order.
        std::stable_sort(sizes.begin(), sizes.end(), [size](uint32_t a, uint32_t b) {
            // Larger sizes scale down better than smaller ones scale up.
            auto cost = [size](uint32_t s) { return s >= size ? int64_t(s - size) : int64_t(size - s) * 4; };
            return cost(a) < cost(b);
        });
        // The data folder is the outermost loop, so every size in an earlier folder is tried
        // before any size in a later one; at each size, apps comes before mimetypes.
        for (const std::string& dir : data_dirs)
            for (const std::string& theme : themes)
                for (uint32_t s : sizes)
                    for (const char* section : {"apps", "mimetypes"})
                        candidates.push_back(dir + "/icons/" + theme + "/" + std::to_string(s) + "x" +
                                             std::to_string(s) + "/" + section + "/" + name + ".png");
        // Pixmaps come last, after every themed path in every folder.
        for (const std::string& dir : data_dirs)
            candidates.push_back(dir + "/pixmaps/" + name + ".png");
    }
    for (const std::string& c : candidates) {
        if (!is_file(c))
            continue;
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> rgba;
        // A file that exists but fails to decode does not end the search; the next candidate is
        // tried.
        if (png__decode_file(c, w, h, rgba)) {
            out = rgba__scale_over_white(rgba, w, h, size);
            return true;
        }
    }
    return false;
}

} // namespace

// For XDG_DATA_DIRS of "/opt/share::rel:/usr/share:" the result is /opt/share and /usr/share,
// because empty and relative parts are dropped. The trailing colon adds only an empty part. An
// unset or empty variable falls back to the two standard folders.
std::vector<std::string> desktop_icon__data_dirs()
{
    std::vector<std::string> dirs;
    const char* env = std::getenv("XDG_DATA_DIRS");
    std::string list = env && *env ? env : "/usr/local/share:/usr/share";
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t colon = list.find(':', pos);
        std::string d = list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (!d.empty() && d.front() == '/')
            dirs.push_back(d);
        if (colon == std::string::npos)
            break;
        pos = colon + 1;
    }
    return dirs;
}

// Pass 0 takes only entries with an absolute program that equals the executable, either resolved
// or as given; pass 1 takes only entries without such a path, by file name. An absolute entry for
// another path is never matched by name, and a match whose icon fails to load lets the search
// continue.
bool desktop_icon__for_executable(const std::string& exe_path, const std::vector<std::string>& data_dirs,
                                  uint32_t size, desktop_icon__pixels& out)
{
    // An empty path or zero size returns false before any folder is scanned.
    if (exe_path.empty() || size == 0)
        return false;
    const std::string exe_name = file_name_of(exe_path);
    const std::string exe_real = resolved(exe_path);
    const auto& entries = entries_for(data_dirs);
    // An entry naming the very file wins over one naming only its file name.
    for (int pass = 0; pass < 2; ++pass)
        for (const desktop_entry& e : entries) {
            bool match = pass == 0
                             ? (!e.exec_path.empty() && (e.exec_path == exe_real || e.exec_path == exe_path))
                             : (e.exec_path.empty() && e.exec_name == exe_name);
            if (match && load_icon_named(e.icon, data_dirs, size, out))
                return true;
        }
    return false;
}

desktop_icon__pixels desktop_icon__default(const std::vector<std::string>& data_dirs, uint32_t size)
{
    desktop_icon__pixels out;
    if (size == 0)
        return out;
    // The stock name is looked up in three themes in this order, whereas entry icons use hicolor
    // only.
    if (load_icon_named("application-x-executable", data_dirs, size, out, {"hicolor", "Adwaita", "gnome"}))
        return out;
    // A plain window: grey frame, blue title bar, white inside.
    out.width = out.height = size;
    // Every byte starts at 0xFF, so the image begins opaque white; the byte order is alpha, red,
    // green, blue, as in rgba__scale_over_white.
    out.argb.assign(size_t(size) * size * 4, 0xFF);
    // For size 32 the bar is 6, so rows 1 to 6 are blue below the one-pixel border; even the
    // smallest sizes get one row.
    uint32_t bar = std::max<uint32_t>(1, size / 5);
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x) {
            uint8_t* p = &out.argb[(size_t(y) * size + x) * 4];
            if (x == 0 || y == 0 || x == size - 1 || y == size - 1) {
                p[1] = p[2] = p[3] = 0x60;
            } else if (y <= bar) {
                p[1] = 0x30, p[2] = 0x60, p[3] = 0xC0;
            }
        }
    return out;
}

// Decodes with libpng's simplified API into tightly packed 8-bit RGBA. An image with a zero side
// or a side over 4096 is refused, which bounds the buffer at 64 MiB; on failure the outputs are
// left untouched.
bool png__decode_file(const std::string& path, uint32_t& width, uint32_t& height, std::vector<uint8_t>& rgba)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 in finish_read means rows are packed at width times four bytes, which
    // matches this buffer size.
    std::vector<uint8_t> buf(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, buf.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    width = image.width;
    height = image.height;
    rgba = std::move(buf);
    return true;
}

// Each destination pixel averages a box of source pixels. For width 48 to size 32, dx 0 covers
// column 0 and dx 1 covers columns 1 and 2, alternating; for width 16 to size 32 each column is
// used twice, and rows work the same way. Empty input, zero size or a buffer shorter than width
// times height times four gives an empty result.
desktop_icon__pixels rgba__scale_over_white(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                            uint32_t size)
{
    desktop_icon__pixels out;
    if (width == 0 || height == 0 || size == 0 || rgba.size() < size_t(width) * height * 4)
        return out;
    out.width = out.height = size;
    out.argb.resize(size_t(size) * size * 4);
    for (uint32_t dy = 0; dy < size; ++dy) {
        uint32_t y0 = uint32_t(uint64_t(dy) * height / size);
        // max keeps at least one source row per destination row when enlarging, where both ends
        // can round to the same row.
        uint32_t y1 = std::max(y0 + 1, uint32_t((uint64_t(dy) + 1) * height / size));
        for (uint32_t dx = 0; dx < size; ++dx) {
            uint32_t x0 = uint32_t(uint64_t(dx) * width / size);
            uint32_t x1 = std::max(x0 + 1, uint32_t((uint64_t(dx) + 1) * width / size));
            // Average premultiplied colour, then lay it over white.
            uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
            for (uint32_t y = y0; y < y1; ++y)
                for (uint32_t x = x0; x < x1; ++x) {
                    const uint8_t* s = &rgba[(size_t(y) * width + x) * 4];
                    r += uint64_t(s[0]) * s[3];
                    g += uint64_t(s[1]) * s[3];
                    b += uint64_t(s[2]) * s[3];
                    a += s[3];
                    ++n;
                }
            uint8_t* d = &out.argb[(size_t(dy) * size + dx) * 4];
            // Each channel is (sum of colour times alpha, plus the uncovered share times 255)
            // divided by 255n and rounded. A fully transparent pixel gives 255, which is white,
            // and an opaque one keeps its colour. Red 200 at alpha 128 gives (25600 + 127*255 +
            // 127) / 255 = 227.
            uint64_t white = (255 * n - a) * 255; // the white showing through, premultiplied
            // The result is always opaque, since the transparency has already been laid over
            // white.
            d[0] = 0xFF;
            d[1] = uint8_t((r + white + 255 * n / 2) / (255 * n));
            d[2] = uint8_t((g + white + 255 * n / 2) / (255 * n));
            d[3] = uint8_t((b + white + 255 * n / 2) / (255 * n));
        }
    }
    return out;
}
