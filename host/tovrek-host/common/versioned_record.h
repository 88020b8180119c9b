// The host's own records (delivery, web) begin with their version and length, so that a newer
// host reads an older record (the fields it lacks keep their defaults) and an older host reads
// the part of a newer one that it knows. Both are stored encrypted like every other record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "alarm/alarm_messages.h"
#include "system/settings_store.h"

namespace tovrek::host {

// The record stored under key, over `defaults`; a record shorter than its first field after the
// header, or of version 0, leaves the defaults as they are. The caller checks the fields.
template <typename Record>
Record LoadVersionedRecord(system::SettingsStore &store, const char *key, size_t firstField,
                           const Record &defaults) {
    static_assert(std::is_trivially_copyable_v<Record>);
    Record stored;
    std::memset(&stored, 0, sizeof stored);
    const DWORD read = store.ReadBlob(key, alarm::kSettingsValueName, &stored, sizeof stored);
    Record record = defaults;
    if (read >= firstField && stored.version != 0) {
        const size_t usable = std::min<size_t>(read, stored.length);
        std::memcpy(&record, &stored, std::min(usable, sizeof record));
        record.version = defaults.version;
        record.length = sizeof record;
    }
    return record;
}

// Stores the record under key with this host's version and length; false when it was not.
template <typename Record>
bool SaveVersionedRecord(system::SettingsStore &store, const char *key, uint32_t version,
                         const Record &record) {
    Record copy = record;
    copy.version = version;
    copy.length = sizeof copy;
    return store.WriteBlob(key, alarm::kSettingsValueName, &copy, sizeof copy);
}

// The text fields of these records are fixed-size and NUL-padded; a full field has no NUL, so
// its text ends at the field's end.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Stores text cut to the field, the rest zeroed, so no old bytes stay behind the new text.
template <size_t N>
void SetFieldText(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Ends a field read from the store with a NUL whatever its bytes were.
template <size_t N>
void TerminateField(char (&field)[N]) {
    field[N - 1] = '\0';
}

}  // namespace tovrek::host
