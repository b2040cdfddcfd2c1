#include "foundation/config_file.h"

#include "foundation/builtin_secrets.h"
#include "foundation/console_trace.h"
#include "foundation/crypto.h"
#include "foundation/text.h"
#include "platform/durable_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string_view>
#include <system_error>

namespace
{

std::filesystem::path fs_path(const CStdStr<wchar_t>& p)
{
    return std::filesystem::path(ss_wide_to_utf8(p));
}

bool file_exists(const CStdStr<wchar_t>& p)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(fs_path(p), ec));
}

bool regular_file_exists(const CStdStr<wchar_t>& p)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(fs_path(p), ec);
}

// The first of "<path>.damaged", "<path>.damaged.1", ... that names nothing
// yet, so a file moved aside never replaces one moved aside before; empty
// when all are taken.
CStdStr<wchar_t> free_aside_name(const CStdStr<wchar_t>& path)
{
    for (int n = 0; n < 100; ++n) {
        const CStdStr<wchar_t> name = path + L".damaged" + (n ? ssformat(L".%i", n) : CStdStr<wchar_t>());
        if (!file_exists(name))
            return name;
    }
    return {};
}

// Splits the inflated text into lines as it comes, with each line-break marker
// already turned into a line feed, and holds a line only until it ends. Any CR
// or LF ends a line; the empty lines that a CR LF pair makes this way are
// skipped like any line without "=". The last bytes of a piece wait for the
// next one, since a marker may begin there.
class archive_line_reader
{
  public:
    template <typename F> void take(const uint8_t* bytes, size_t size, F& on_line)
    {
        pending.append(reinterpret_cast<const char*>(bytes), size);
        const size_t keep = marker().size() - 1;
        if (pending.size() > keep)
            scan(pending.size() - keep, on_line);
    }
    template <typename F> void finish(F& on_line)
    {
        scan(pending.size(), on_line);
        if (!line.empty())
            on_line(line);
        line.clear();
    }
    void wipe()
    {
        crypto__wipe_memory(line.data(), line.capacity());
        crypto__wipe_memory(pending.data(), pending.capacity());
        line.clear();
        pending.clear();
    }

  private:
    static const std::string& marker()
    {
        static const std::string m = ss_wide_to_utf8(config_file__line_break_marker);
        return m;
    }
    // Takes the pending bytes before `upto` into lines; a marker that begins
    // there is taken whole. Each of CR, LF and the marker is looked up again
    // only once passed, so the bytes are scanned at memchr's pace.
    template <typename F> void scan(size_t upto, F& on_line)
    {
        const char* const base = pending.data();
        const char* const limit = base + upto;
        const char* const end = base + pending.size();
        const char* p = base;
        const char* next_cr = nullptr;
        const char* next_lf = nullptr;
        const char* next_marker = nullptr;
        const auto found = [&](const void* at) { return at ? static_cast<const char*>(at) : limit; };
        while (p < limit) {
            if (!next_cr || next_cr < p)
                next_cr = found(std::memchr(p, '\r', size_t(limit - p)));
            if (!next_lf || next_lf < p)
                next_lf = found(std::memchr(p, '\n', size_t(limit - p)));
            if (!next_marker || next_marker < p) {
                next_marker = found(memmem(p, size_t(end - p), marker().data(), marker().size()));
                next_marker = std::min(next_marker, limit);
            }
            const char* const stop = std::min({next_cr, next_lf, next_marker});
            line.append(p, stop);
            if (stop == limit) {
                p = limit;
                break;
            }
            if (stop == next_marker) {
                line.push_back('\n');
                p = stop + marker().size();
                continue;
            }
            if (!line.empty())
                on_line(line);
            line.clear();
            p = stop + 1;
        }
        crypto__wipe_memory(pending.data(), size_t(p - base));
        pending.erase(0, size_t(p - base));
    }

    std::string pending;
    std::string line;
};

// One "name = value" line, its markers already line feeds: the name and the
// value as the archive means them (inner lines trimmed and joined with CR LF,
// trailing line breaks dropped). False for a line without "=" or without a name.
bool archive_line_assignment(const CStdStr<wchar_t>& line, CStdStr<wchar_t>& name, CStdStr<wchar_t>& value)
{
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    const auto trim = [&](std::wstring_view v) {
        while (!v.empty() && blank(v.front()))
            v.remove_prefix(1);
        while (!v.empty() && blank(v.back()))
            v.remove_suffix(1);
        return v;
    };
    const std::wstring_view all(line);
    const size_t equals = all.find(L'=');
    if (equals == std::wstring_view::npos)
        return false;
    const std::wstring_view key = trim(all.substr(0, equals));
    if (key.empty())
        return false;
    std::wstring_view rest = trim(all.substr(equals + 1));
    while (!rest.empty() && (rest.back() == L'\n' || rest.back() == L'\r'))
        rest.remove_suffix(1);
    name.assign(key);
    value.clear();
    if (rest.find(L'\n') == std::wstring_view::npos) {
        value.assign(rest);
        return true;
    }
    value.reserve(rest.size() + rest.size() / 2);
    for (size_t from = 0;;) {
        const size_t end = rest.find(L'\n', from);
        value.append(
            trim(rest.substr(from, end == std::wstring_view::npos ? std::wstring_view::npos : end - from)));
        if (end == std::wstring_view::npos)
            break;
        value.append(L"\r\n");
        from = end + 1;
    }
    return true;
}

} // namespace

bool rename_file(const CStdStr<wchar_t>& from, const CStdStr<wchar_t>& to)
{
    std::error_code ec;
    std::filesystem::rename(fs_path(from), fs_path(to), ec);
    if (ec)
        return false;
    return std::filesystem::exists(fs_path(to), ec) && !ec;
}

std::pair<config_sort_cache*, config_name_table*> CBase_ConfigFile::register_variables()
{
    return {nullptr, nullptr};
}
void CBase_ConfigFile::set_defaults() {}
void CBase_ConfigFile::on_registered() {}
void CBase_ConfigFile::on_variable_changed(FlaggedVar_Base&) {}

uint16_t CBase_ConfigFile::name_slot(config_name_table& table, const CStdStr<wchar_t>& name)
{
    const auto it = std::find(table.begin(), table.end(), name);
    const size_t slot = static_cast<size_t>(it - table.begin());
    if (slot >= FlaggedVar_Base::no_index)
        throw std::runtime_error("CBase_ConfigFile::register_variable : name table is full");
    if (it == table.end())
        table.push_back(name);
    return static_cast<uint16_t>(slot);
}

void CBase_ConfigFile::initialize()
{
    const auto [cache, table] = register_variables();
    names = table;
    on_registered();

    if (cache && cache->size() == variables.size()) {
        index.clear();
        for (uint32_t position : *cache)
            index.push_back(variables[position]);
    } else {
        static const config_name_table no_names;
        const config_name_table& n = names ? *names : no_names;
        std::vector<uint32_t> order(variables.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return variables[a]->name(n) < variables[b]->name(n);
        });
        index.clear();
        for (uint32_t position : order)
            index.push_back(variables[position]);
        if (cache)
            *cache = std::move(order);
    }
    mark_dirty();
    set_defaults();
}

size_t CBase_ConfigFile::find_position(const CStdStr<wchar_t>& name) const
{
    if (!names || index.empty())
        return index.size();
    const auto it = std::lower_bound(
        index.begin(), index.end(), name,
        [&](const FlaggedVar_Base* v, const CStdStr<wchar_t>& wanted) { return v->name(*names) < wanted; });
    return it != index.end() && (*it)->name(*names) == name ? size_t(it - index.begin()) : index.size();
}

FlaggedVar_Base* CBase_ConfigFile::find(const CStdStr<wchar_t>& name) const
{
    const size_t at = find_position(name);
    return at < index.size() ? index[at] : nullptr;
}

void CBase_ConfigFile::restore_defaults()
{
    mark_dirty();
    set_defaults();
}

bool CBase_ConfigFile::load(const CStdStr<wchar_t>& file_path, CStdStr<wchar_t>* messages)
{
    path = file_path;
    CStdStr<wchar_t> message;
    const bool ok = parse_file(path, &message);
    if (messages)
        *messages = message;
    if (ok)
        flags &= static_cast<uint8_t>(~1u);
    else
        mark_dirty();
    // The defaults would otherwise overwrite the user's file at the next commit.
    move_aside_pending_ = !ok && regular_file_exists(path);
    return ok;
}

bool CBase_ConfigFile::commit(CStdStr<wchar_t>* messages)
{
    if (move_aside_pending_ && !file_exists(path))
        move_aside_pending_ = false;
    CStdStr<wchar_t> message;
    const bool ok = move_aside_pending_ ? replace_unreadable(&message) : write_file(path, &message);
    if (messages)
        *messages = message;
    if (ok)
        flags &= static_cast<uint8_t>(~1u);
    return ok;
}

// The unreadable file stays at its name until its replacement is on the disk:
// a full disk or a crash at any step leaves either the unreadable file or the
// new one there, never no file (which would read as a first start).
bool CBase_ConfigFile::replace_unreadable(CStdStr<wchar_t>* messages)
{
    *messages = ssformat(L"ERROR: Failed to write config to \"%ls\"", path.c_str());
    const CStdStr<wchar_t> temp = path + L"__temp";
    if (!write_durable(temp))
        return false;
    const CStdStr<wchar_t> aside = free_aside_name(path);
    if (aside.empty())
        return false;
    const std::string folder = fs_path(path).parent_path().string();
    std::error_code ec;
    // A second name for the unreadable file, then the new file over the first
    // one: the target name is never empty. Where the folder cannot hold two
    // names for a file, it is renamed aside right before the new one goes in.
    std::filesystem::create_hard_link(fs_path(path), fs_path(aside), ec);
    const bool linked = !ec;
    if (!linked && !rename_file(path, aside))
        return false;
    if (!rename_file(temp, path)) {
        if (linked)
            std::filesystem::remove(fs_path(aside), ec);
        else
            rename_file(aside, path);
        return false;
    }
    durable_file__sync_folder(folder);
    move_aside_pending_ = false;
    moved_aside_to_ = aside;
    log_error(ssformat(L"The configuration file \"%ls\" could not be read; it was moved aside to \"%ls\"",
                       path.c_str(), aside.c_str()));
    *messages = ssformat(L"Wrote config to \"%ls\"", path.c_str());
    return true;
}

void CBase_ConfigFile::log_error(const CStdStr<wchar_t>& message) const
{
    if (log_) {
        logbuf line = logbuf__ERROR(L"CBase_ConfigFile::commit()");
        line.append(logbuf::text(std::wstring(message)));
        log_(line, false);
    } else {
        console_trace__write(L"CBase_ConfigFile::commit()", L"ERROR: " + message);
    }
}

bool CBase_ConfigFile::parse_archive(const byte_vector& archive)
{
    mark_dirty();
    set_defaults();
    // Only the last line naming a variable counts, so each variable's value is
    // held once until the archive has proved whole; a damaged archive then
    // leaves the defaults untouched.
    std::vector<std::optional<CStdStr<wchar_t>>> latest(index.size());
    archive_line_reader reader;
    const auto on_line = [&](std::string& bytes) {
        CStdStr<wchar_t> line = ss_utf8_to_wide(bytes);
        crypto__wipe_memory(bytes.data(), bytes.size());
        CStdStr<wchar_t> name, value;
        if (archive_line_assignment(line, name, value)) {
            const size_t at = find_position(name);
            if (at < latest.size())
                latest[at] = std::move(value);
        }
        crypto__wipe_memory(line.data(), line.size() * sizeof(wchar_t));
    };
    const builtin_secrets& secrets = builtin_secrets__get();
    const bool whole = crypto__decrypt_decompress__each(
        archive, secrets.archive_key, secrets.archive_iv,
        [&](const uint8_t* bytes, size_t size) { reader.take(bytes, size, on_line); });
    if (whole)
        reader.finish(on_line);
    reader.wipe();
    for (size_t i = 0; i < latest.size(); ++i) {
        if (!latest[i])
            continue;
        if (whole)
            index[i]->set__text(*latest[i]);
        crypto__wipe_memory(latest[i]->data(), latest[i]->size() * sizeof(wchar_t));
    }
    return whole;
}

bool CBase_ConfigFile::parse_file(const CStdStr<wchar_t>& file_path, CStdStr<wchar_t>* messages)
{
    if (messages)
        messages->clear();
    mark_dirty();
    set_defaults();
    byte_vector bytes;
    if (!file__load_bytes(file_path, bytes)) {
        if (messages)
            *messages = ssformat(L"Failed to open \"%ls\"", file_path.c_str());
        return false;
    }
    if (!parse_archive(bytes)) {
        if (messages)
            *messages = ssformat(L"Failed to open \"%ls\", archive is damaged", file_path.c_str());
        return false;
    }
    if (messages)
        *messages = ssformat(L"Successfully read file \"%ls\"", file_path.c_str());
    return true;
}

CStdStr<wchar_t> CBase_ConfigFile::archive_text() const
{
    static const config_name_table no_names;
    const config_name_table& n = names ? *names : no_names;
    CStdStr<wchar_t> text;
    for (const FlaggedVar_Base* v : variables) {
        CStdStr<wchar_t> value = ss_normalize_newlines(v->text());
        value.Replace(L"\n", config_file__line_break_marker);
        text += v->name(n) + L" = " + value + L"\r\n";
    }
    return text;
}

bool CBase_ConfigFile::write_file(const CStdStr<wchar_t>& file_path, CStdStr<wchar_t>* messages)
{
    if (messages)
        messages->clear();
    auto finish = [&](bool ok) {
        if (messages)
            *messages = ok ? ssformat(L"Wrote config to \"%ls\"", file_path.c_str())
                           : ssformat(L"ERROR: Failed to write config to \"%ls\"", file_path.c_str());
        return ok;
    };

    const CStdStr<wchar_t> temp = file_path + L"__temp";
    if (!write_durable(temp) || !rename_file(temp, file_path))
        return finish(false);
    // the rename itself is done; a folder that cannot be flushed only weakens
    // the crash guarantee, so it does not fail the write
    durable_file__sync_folder(fs_path(file_path).parent_path().string());
    return finish(true);
}

bool CBase_ConfigFile::write_durable(const CStdStr<wchar_t>& file_path) const
{
    static const config_name_table no_names;
    const config_name_table& n = names ? *names : no_names;
    const builtin_secrets& secrets = builtin_secrets__get();
    // The text goes to the compressor a piece at a time: written whole, a value
    // of many line breaks would be held as 48 times its length, twice over.
    crypto__compress_encrypt__stream stream(9, secrets.archive_key, secrets.archive_iv);
    constexpr size_t piece_size = size_t(64) << 10;
    std::string piece;
    piece.reserve(piece_size + 64);
    const std::string marker = ss_wide_to_utf8(config_file__line_break_marker);
    const auto pass_on = [&] {
        stream.put(piece.data(), piece.size());
        crypto__wipe_memory(piece.data(), piece.size());
        piece.clear();
    };
    for (const FlaggedVar_Base* v : variables) {
        piece += ss_wide_to_utf8(v->name(n));
        piece += " = ";
        CStdStr<wchar_t> value = ss_normalize_newlines(v->text());
        const std::wstring_view all(value);
        for (size_t from = 0; from < all.size();) {
            const size_t end = std::min(all.find(L'\n', from), all.size());
            if (end > from) {
                std::wstring part(all.substr(from, end - from));
                std::string run = ss_wide_to_utf8(part);
                piece += run;
                crypto__wipe_memory(part.data(), part.size() * sizeof(wchar_t));
                crypto__wipe_memory(run.data(), run.size());
            }
            if (end < all.size())
                piece += marker;
            from = end + 1;
            if (piece.size() >= piece_size)
                pass_on();
        }
        crypto__wipe_memory(value.data(), value.size() * sizeof(wchar_t));
        piece += "\r\n";
    }
    pass_on();
    const byte_vector archive = stream.finish();
    // an empty image must never replace the target
    return !archive.empty() &&
           durable_file__write(ss_wide_to_utf8(file_path), archive.data(), archive.size(), 0600) == 0;
}
