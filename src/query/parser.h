// The EQL text parser: statements of the two forms
//   SELECT <aggregates> [FROM 'pattern'] [WHERE cond] [GROUP BY g] [ORDER BY f [ASC|DESC]] [LIMIT n]
//   SELECT <projections> [FROM 'pattern'] [WHERE cond] [ORDER BY f [ASC|DESC]] [LIMIT n] [OFFSET n]
// optionally behind one or more "EXPLAIN" prefixes. Keywords ignore ASCII case and match as
// prefixes; clauses are all or nothing and must come in the listed order; whatever follows the
// last clause that parsed is reported as unexpected trailing input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "query/ast.h"
#include "query/error.h"

namespace vorn::query {

// Nesting bound for NOT, parentheses and EXPLAIN prefixes: deeper text fails with
// "query nested too deeply" rather than recursing without limit.
inline constexpr size_t kMaxQueryDepth = 128;

// Parses one EQL statement. Errors carry one of the messages "empty query",
// "parse error: <kind>" (kind Tag, MultiSpace or Float), "unexpected trailing input: '<rest>'"
// and "query nested too deeply", with line, column and snippet of the failure position.
// Touches no database.
ParseOutcome<QueryAst> parse_eql(std::string_view text);

// The ParseError for a failure at byte `position` of `text`: line and column (bytes) from 1,
// and a snippet of at most 40 bytes starting up to 10 bytes before the position, cut at
// character boundaries.
ParseError make_error(std::string_view text, size_t position, std::string message);

}  // namespace vorn::query
