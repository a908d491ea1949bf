// Reading an answer with a strict JSON parser (Python's, run as a child):
// the document must be valid JSON with no NaN or Infinity and no repeated
// key, and its numbers are read exactly (integers as integers, decimals with
// every digit).
#pragma once

#include <string>

#include "support/testdb.h"

namespace tesk::testing {

// The rows of body's "Result", one line per row, each value as
// "<column>=<type>:<value>" separated by blanks, where type is int, decimal,
// bool, null or str and value is the value as parsed (a str in JSON quotes).
// Throws TTestDbError with the parser's message when body is not strict JSON.
inline std::string StrictJsonRows(const std::string& body) {
  static constexpr const char* kScript = R"py(
import decimal, json, sys
def refuse(name): raise ValueError("not JSON: " + name)
def unique(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)): raise ValueError("repeated key")
    return dict(pairs)
def tag(v):
    if v is None: return "null:null"
    if isinstance(v, bool): return "bool:" + ("true" if v else "false")
    if isinstance(v, int): return "int:" + str(v)
    if isinstance(v, decimal.Decimal): return "decimal:" + str(v)
    return "str:" + json.dumps(v, ensure_ascii=False)
doc = json.loads(sys.stdin.read(), parse_constant=refuse, parse_float=decimal.Decimal,
                 object_pairs_hook=unique)
for row in doc["Result"]:
    print(" ".join(k + "=" + tag(v) for k, v in row.items()))
)py";
  return testdb_detail::RunClient({TESK_PYTHON3, "-c", kScript},
                                  testdb_detail::ClientEnvironment({}), body);
}

}  // namespace tesk::testing
