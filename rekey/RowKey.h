// A row's key: one value per key column, each of its own kind (an integer, a text, bytes),
// read from the row and bound back in that kind, so that the database compares it with the
// column in the column's own type.
//
// The progress table keeps positions in a text form of any length that holds every kind
// exactly: for each column a letter (i, t, b) and the value's bytes in hex, joined by ",".
#pragma once

#include <string>
#include <vector>

#include "rekey/Odbc.h"

namespace velmora::rekey {

using RowKey = std::vector<SqlValue>;

std::string EncodeKey(const RowKey& key);
// The key of EncodeKey's text; raises RekeyError (Internal) for a text it did not make.
RowKey DecodeKey(const std::string& text);
// The key as the user sees it in reports: 42, k000001, (7, abc), bytes as 0x00ff.
std::string ShowKey(const RowKey& key);

}  // namespace velmora::rekey
