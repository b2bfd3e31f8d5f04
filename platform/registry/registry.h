// The machine-wide registry: a tree of keys holding named string values, in
// the manner of the Windows registry (HKEY_LOCAL_MACHINE). The service keeps
// its dead-entry records and the installation settings ZIRKHome and
// Language in it; the configuration tool reads and writes the same tree.
//
// Semantics relied upon by the callers, as on Windows:
// - a key path is a list of names separated by backslashes; empty names
//   (a leading, doubled or trailing backslash) are ignored;
// - key and value names compare ASCII-case-insensitively and keep the case
//   they were created with;
// - creating a key creates every missing key on its path and opens an
//   existing one;
// - a value is replaced as a whole: a reader sees the old or the new data,
//   never a mix;
// - deleting a key removes its values with it and is refused while the key
//   has subkeys;
// - subkeys are enumerated by index from 0 until REGISTRY_NO_MORE_ITEMS.
//   The order is stable while the key does not change. Index 0 takes a fresh
//   listing; later indexes use it, so changes made elsewhere during an
//   enumeration show at the next index 0, and a delete through the same
//   handle shifts the later indexes down (enumerate backwards to delete).
//
// Any name may be used, including names that are not valid file names
// ("a/b", "..", an embedded NUL, several hundred characters); such names are
// stored in an escaped form and read back unchanged.
//
// Back end: registry_files.cpp, a directory tree under registry_root_dir()
// that several processes may use at once. Every function may be called from
// any thread; a key handle may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Results: 0 or a Windows system error code.
enum registry_status : int {
    REGISTRY_OK = 0,
    REGISTRY_NOT_FOUND = 2, // the key or value does not exist
    REGISTRY_ACCESS_DENIED = 5, // permissions, or delete of a key with subkeys
    REGISTRY_INVALID_PARAMETER = 87, // null handle or output
    REGISTRY_NO_MORE_ITEMS = 259, // enumeration index past the last subkey
    REGISTRY_IO_FAILED = 1016, // the store could not be read or written
    REGISTRY_KEY_DELETED = 1018, // the open key has been deleted
};

struct registry_key;

void registry_close_key(registry_key* key);

struct registry_key_closer {
    void operator()(registry_key* key) const { registry_close_key(key); }
};
using registry_key_ptr = std::unique_ptr<registry_key, registry_key_closer>;

// The root directory of the store: $ZIRK_REGISTRY_DIR when it is set and not
// empty, otherwise /var/lib/zirk/registry. Read at every call, so a test may
// point a process at its own tree before it uses the registry.
std::string registry_root_dir();

// The predefined HKEY_LOCAL_MACHINE key; valid for the life of the process,
// never closed.
registry_key* registry_hklm();

// Opens parent\path, creating the missing keys on the way. *out (when not
// null) receives the open key. Returns REGISTRY_OK or an error code.
int registry_create_key(registry_key* parent, std::string_view path, registry_key_ptr* out);

// Opens an existing key parent\path (an empty path opens parent again).
// REGISTRY_NOT_FOUND when it does not exist.
int registry_open_key(registry_key* parent, std::string_view path, registry_key_ptr* out);

// Deletes the key parent\path with its values. REGISTRY_NOT_FOUND when it
// does not exist, REGISTRY_ACCESS_DENIED when it has subkeys.
int registry_delete_key(registry_key* parent, std::string_view path);

// Sets the string value name of key to data (any bytes; stored as given).
int registry_set_string(registry_key* key, std::string_view name, std::string_view data);

// Reads the string value name of key into *data. REGISTRY_NOT_FOUND when
// there is no such value.
int registry_get_string(registry_key* key, std::string_view name, std::string* data);

// The name of the index-th subkey of key into *name, or
// REGISTRY_NO_MORE_ITEMS past the last one.
int registry_enum_key(registry_key* key, uint32_t index, std::string* name);
