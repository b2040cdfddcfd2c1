#pragma once
// The base of every configuration: a registry of FlaggedVar members, lookup by
// name, and the archive file they are loaded from and committed to. An archive
// is the configuration's text (one "name = value" line per variable, CR LF),
// UTF-8, gzip level 9, Twofish-CBC under the shared archive key and IV.
// Commits write "<path>__temp" (mode 0600), flush it to the disk, rename it over
// the target and flush the folder, so a crash never leaves a truncated target.
// No lock inside: every user of a configuration serialises access itself.
#include "foundation/config_var.h"
#include "foundation/encoding.h"
#include "foundation/logbuf.h"
#include "foundation/std_str.h"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

class CBase_ConfigFile;

// Holder of a configuration class's defaults instance.
struct config_defaults_ref {
    CBase_ConfigFile* instance = nullptr;
    explicit config_defaults_ref(CBase_ConfigFile* defaults) : instance(defaults) {}
};

// Per configuration class: for each place of the sorted index, the
// registration position of the variable there. Filled by the first instance.
using config_sort_cache = std::vector<uint32_t>;

// The value-line break marker of the archive text.
inline constexpr wchar_t config_file__line_break_marker[] =
    L"<<<<<<<<<NNNNNNNNNNLLLLLLLLLLRRRRRRRRRR>>>>>>>>>";

class CBase_ConfigFile
{
  public:
    config_name_table* names = nullptr;
    CStdStr<wchar_t> path;
    uint8_t flags = 0; // bit 0: dirty
    std::vector<FlaggedVar_Base*> variables;
    std::vector<FlaggedVar_Base*> index;

    CBase_ConfigFile() = default;
    CBase_ConfigFile(const CBase_ConfigFile&) = delete;
    CBase_ConfigFile& operator=(const CBase_ConfigFile&) = delete;
    virtual ~CBase_ConfigFile() = default;

    // The class's instance holding every default value, built on first use.
    virtual const config_defaults_ref& defaults_instance() = 0;
    // Registers the variables (register_variable for each, in file order) and
    // returns the class's sort cache and name table.
    virtual std::pair<config_sort_cache*, config_name_table*> register_variables();
    // Assigns every default and clears each variable's assigned flag.
    virtual void set_defaults();
    virtual void on_registered();
    // Runs after any assignment that changed a variable's value (a setter, the
    // reader, restore_defaults, reset_to_default), so state derived from a
    // value (a parsed colour) follows every road by which the value changes.
    virtual void on_variable_changed(FlaggedVar_Base& variable);

    // Called once by the derived constructor after its members exist.
    void initialize();
    // Exact, case-sensitive name; null when absent.
    FlaggedVar_Base* find(const CStdStr<wchar_t>& name) const;

    // Reads the file at path into the variables (defaults first) and remembers
    // the path. Clean on success, dirty on failure.
    bool load(const CStdStr<wchar_t>& path, CStdStr<wchar_t>* messages);
    // Writes the configuration to the remembered path; clean on success. When
    // the last load found the file unreadable, that file is kept as
    // "<path>.damaged" (or, when that is taken, "<path>.damaged.1" and so on, so
    // no file moved aside earlier is replaced) and one ERROR line is logged,
    // but only once the new file is on the disk: until then the unreadable
    // file stays at path, and a failed commit changes neither.
    bool commit(CStdStr<wchar_t>* messages);
    // Where a commit of this object moved the unreadable file; empty if none did.
    const CStdStr<wchar_t>& moved_aside_to() const { return moved_aside_to_; }
    // The last load failed on a file that exists and that no commit has moved yet.
    bool load_failed_on_existing_file() const { return move_aside_pending_; }
    bool is_dirty() const { return (flags & 1) != 0; }
    void mark_dirty() { flags |= 1; }
    void restore_defaults();

    bool parse_file(const CStdStr<wchar_t>& path, CStdStr<wchar_t>* messages);
    bool write_file(const CStdStr<wchar_t>& path, CStdStr<wchar_t>* messages);
    // The reader's steps after the file's bytes are in memory: false when they
    // do not decrypt and inflate to any text. Defaults are assigned first.
    bool parse_archive(const byte_vector& archive);
    // The plain text of the archive: one line per variable, CR LF.
    CStdStr<wchar_t> archive_text() const;

    // Where the configuration's own ERROR lines go; without one they go to the
    // console trace.
    void set_log(process__log_accessor log) { log_ = std::move(log); }

  protected:
    // Registration of one member, in the order the file lists them.
    template <typename T>
    void register_variable(FlaggedVar_internal<T>& variable, config_name_table& table,
                           const CStdStr<wchar_t>& name)
    {
        variable.owner = this;
        variable.set_name_index(name_slot(table, name));
        variables.push_back(&variable);
    }

  private:
    static uint16_t name_slot(config_name_table& table, const CStdStr<wchar_t>& name);
    // Place of the variable in the sorted index; index.size() when absent.
    size_t find_position(const CStdStr<wchar_t>& name) const;
    // The archive image written and flushed to file_path.
    bool write_durable(const CStdStr<wchar_t>& file_path) const;
    bool replace_unreadable(CStdStr<wchar_t>* messages);
    void log_error(const CStdStr<wchar_t>& message) const;

    process__log_accessor log_;
    // The last load failed on a file that exists: keep it before overwriting.
    bool move_aside_pending_ = false;
    CStdStr<wchar_t> moved_aside_to_;
};

// Renames, replacing an existing target; true when no error was raised and a
// file exists at the target afterwards.
bool rename_file(const CStdStr<wchar_t>& from, const CStdStr<wchar_t>& to);
