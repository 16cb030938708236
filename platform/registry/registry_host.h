// Host-side controls of the registry stand-in, for tests and tools. Nothing
// in driver/ or dialer/ includes this header.
//
// Behaviour of the registry calls (windows.h) that callers may rely on:
// - Roots: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT. They
//   are always open; RegCloseKey on a root succeeds and does nothing, and a
//   root can never be deleted.
// - Key paths and value names compare case-insensitively (ASCII and
//   Latin-1 letters); a name keeps the case it was first created with.
//   Components are separated by one backslash; a trailing backslash is
//   ignored, an empty component elsewhere or a key name over 255 characters
//   gives ERROR_INVALID_PARAMETER.
// - RegCreateKeyExW creates every missing intermediate key and reports
//   REG_CREATED_NEW_KEY when the last one was new. A null subkey gives
//   ERROR_INVALID_PARAMETER; an empty subkey opens the key itself.
//   RegOpenKeyExW with a null or empty subkey gives a new handle of the same
//   key (the root itself for a root). Options and access masks are ignored,
//   as on the device. On failure *phkResult is set to null.
// - Values keep exactly the type and bytes given (no terminator is added or
//   checked). Values are enumerated in the order they were first set: setting
//   an existing value again keeps its place; a deleted value set again goes
//   last. Subkeys are enumerated in creation order.
// - RegQueryValueExW: a null data pointer gives type and size; a buffer too
//   small gives ERROR_MORE_DATA with the size needed written and the buffer
//   left untouched. RegEnumKeyExW / RegEnumValueW: a name buffer too small
//   (its count includes the terminator) gives ERROR_MORE_DATA and writes
//   nothing; a data buffer too small in RegEnumValueW gives ERROR_MORE_DATA
//   with name, type and needed size written. The end is ERROR_NO_MORE_ITEMS.
// - RegDeleteKeyW deletes the whole subtree, as the device does. A handle of
//   a key deleted meanwhile (through any handle) stays open but every call on
//   it gives ERROR_BADKEY; RegCloseKey still releases it. A key created again
//   under the same path is a new, empty key that old handles do not reach.
// - A null, closed or unknown key handle gives ERROR_INVALID_HANDLE; null
//   output pointers where a result must go, or a non-null reserved pointer,
//   give ERROR_INVALID_PARAMETER. Handle values are never reused.
// - Every call is thread-safe (one lock over the whole registry, never held
//   while calling out).
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace registry_host {

// The key (and, with a subkey, the key below it) and everything under it in
// the .reg style, keys depth-first in creation order, values in their order:
//
//   [HKEY_LOCAL_MACHINE\Drivers\USB\ClientDrivers\KAVOR_USBSER0]
//   "Prefix"="COM"
//   "Index"=dword:00000002
//   "ClientInfo"=hex(b):78,56,34,12,00,00,00,00
//   @="default value"
//   <blank line>
//
// A REG_SZ shows as text only when it is exactly its characters plus one
// terminator (no inner zero); otherwise, and for REG_EXPAND_SZ, as hex(1) /
// hex(2) bytes, so that the dump shows the stored size exactly. A REG_DWORD
// of other than 4 bytes shows as hex(4). REG_BINARY is hex:, REG_MULTI_SZ
// hex(7): (UTF-16LE bytes), REG_QWORD hex(b): (little-endian bytes), other
// types hex(<type in hex>):. Hex bytes are lowercase, comma-separated, on one
// line. In names and text, '\' and '"' are escaped with a backslash; text is
// UTF-8. A key of every level is printed, also one without values. An
// unknown handle or a missing subkey gives an empty string.
std::string DumpRegistry(HKEY root, const char16_t* subkey = nullptr);

// Empties every root and drops every open handle (later calls on them give
// ERROR_INVALID_HANDLE). For test fixtures, between cases.
void ResetRegistry();

// Names of the values / subkeys of a key in enumeration order; empty when the
// key does not exist.
std::vector<std::u16string> ValueNames(HKEY root, const char16_t* subkey = nullptr);
std::vector<std::u16string> SubkeyNames(HKEY root, const char16_t* subkey = nullptr);

// Number of key handles open (roots not counted), so that a fixture can
// check that nothing was left behind.
size_t OpenKeyCount();

// A root's whole tree (its values, every key below it) in a file of its own,
// the device's persistent hive. Keys and values keep their order, names
// their case, values their exact type and bytes (empty and odd-sized data
// too). The file is binary: a header, the tree, its length and a CRC-32, so
// that a damaged or truncated file is told apart from a hive.
//
// SaveHive writes a new file beside 'path' and renames it over 'path', so
// that a crash leaves the old hive or the new one, never half of one; the
// folder (and any missing parent) is created with mode 0700, the file with
// 0600. LoadHive reads and checks the whole file first, then replaces the
// root's contents in one step: every open handle of a key below the root
// behaves as after RegDeleteKeyW (ERROR_BADKEY). A file that is missing,
// unreadable, damaged, truncated or the hive of another root is refused and
// the registry stays as it was. Both fail for a handle that is not one of
// the roots. On failure 'error' holds one line naming the file and the
// cause.
bool SaveHive(HKEY root, const std::string& path, std::string& error);
bool LoadHive(HKEY root, const std::string& path, std::string& error);

}  // namespace registry_host
