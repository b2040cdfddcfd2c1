#include "foundation/config_file.h"

#include "foundation/builtin_secrets.h"
#include "foundation/console_trace.h"
#include "foundation/crypto.h"
#include "foundation/text.h"
#include "platform/durable_file.h"

#include <algorithm>
#include <filesystem>
#include <numeric>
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

FlaggedVar_Base* CBase_ConfigFile::find(const CStdStr<wchar_t>& name) const
{
    if (!names || index.empty())
        return nullptr;
    const auto it = std::lower_bound(
        index.begin(), index.end(), name,
        [&](const FlaggedVar_Base* v, const CStdStr<wchar_t>& wanted) { return v->name(*names) < wanted; });
    return it != index.end() && (*it)->name(*names) == name ? *it : nullptr;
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

void CBase_ConfigFile::apply_line(const CStdStr<wchar_t>& line)
{
    const auto parts = ss_trim_all(ss_split(line, L"=", false, 2));
    if (parts.size() < 2)
        return;
    CStdStr<wchar_t> value = parts[1];
    if (!value.empty()) {
        value.Replace(config_file__line_break_marker, L"\n");
        value = ss_strip_trailing_newlines(value);
        const auto lines = ss_split(value, L"\n", false, -1);
        if (lines.size() > 1) {
            value.clear();
            for (size_t i = 0; i < lines.size(); ++i) {
                if (i)
                    value += L"\r\n";
                value += ss_trim(lines[i]);
            }
        }
    }
    if (parts[0].empty())
        return;
    if (FlaggedVar_Base* v = find(parts[0]))
        v->set__text(value);
}

bool CBase_ConfigFile::parse_archive(const byte_vector& archive)
{
    mark_dirty();
    set_defaults();
    const builtin_secrets& secrets = builtin_secrets__get();
    byte_vector plain = crypto__decrypt_decompress(archive, secrets.archive_key, secrets.archive_iv);
    if (plain.empty())
        return false;
    CStdStr<wchar_t> text = ss_utf8_bytes_to_wide(plain);
    crypto__wipe(plain);
    for (const auto& line : ss_split(ss_normalize_newlines(text), L"\n", false, -1))
        apply_line(line);
    crypto__wipe_memory(text.data(), text.size() * sizeof(wchar_t));
    return true;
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
    CStdStr<wchar_t> text = archive_text();
    std::string utf8 = ss_wide_to_utf8(text);
    crypto__wipe_memory(text.data(), text.size() * sizeof(wchar_t));
    byte_vector plain(utf8.begin(), utf8.end());
    crypto__wipe_memory(utf8.data(), utf8.size());
    const builtin_secrets& secrets = builtin_secrets__get();
    const byte_vector archive = crypto__compress_encrypt(plain, 9, secrets.archive_key, secrets.archive_iv);
    crypto__wipe(plain);
    // an empty image must never replace the target
    return !archive.empty() &&
           durable_file__write(ss_wide_to_utf8(file_path), archive.data(), archive.size(), 0600) == 0;
}
