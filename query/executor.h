// What the query engine shares with the layers that answer queries: its
// error values, the authorizer of series reads and writes, and the
// package's default type mapper.
#pragma once

#include <string_view>

#include "models/tags.h"
#include "pkg/errors/error.h"
#include "vornql/regex.h"
#include "vornql/statement.h"
#include "vornql/type_mapper.h"

namespace vorn::query {

// Shared error values, compared by identity.
inline const Error ErrInvalidQuery = NewError("invalid query");
inline const Error ErrNotExecuted = NewError("not executed");
// Returned by series selection and iterator creation when the query's
// interrupt signal is found raised.
inline const Error ErrQueryInterrupted = NewError("query interrupted");
inline const Error ErrQueryAborted = NewError("query aborted");
inline const Error ErrQueryEngineShutdown = NewError("query engine shutdown");
inline const Error ErrQueryTimeoutLimitExceeded = NewError("query-timeout limit exceeded");
inline const Error ErrAlreadyKilled = NewError("already killed");
inline const Error ErrUnknownCall = NewError("unknown call");

// Decides which series a query may read or write. Implementations are only
// read and may be asked from several threads at once.
class FineAuthorizer {
 public:
  virtual ~FineAuthorizer() = default;
  // May the series of that measurement and tags in that database be read?
  virtual bool AuthorizeSeriesRead(std::string_view database, std::string_view measurement,
                                   const models::Tags& tags) const = 0;
  // May it be written?
  virtual bool AuthorizeSeriesWrite(std::string_view database, std::string_view measurement,
                                    const models::Tags& tags) const = 0;
  // True when every series is allowed, so callers may skip the checks.
  virtual bool IsOpen() const = 0;
};

// The authorizer that allows everything.
class openAuthorizer final : public FineAuthorizer {
 public:
  bool AuthorizeSeriesRead(std::string_view, std::string_view, const models::Tags&) const override { return true; }
  bool AuthorizeSeriesWrite(std::string_view, std::string_view, const models::Tags&) const override { return true; }
  bool IsOpen() const override { return true; }
  // Every query is allowed.
  Error AuthorizeQuery(std::string_view, const vornql::Query&) const { return Error(); }
};

// The one open authorizer, for callers that have none.
inline const openAuthorizer OpenAuthorizer;

// True for an absent authorizer, else its IsOpen.
inline bool AuthorizerIsOpen(const FineAuthorizer* a) { return a == nullptr || a->IsOpen(); }

// The function mapper, then the math mapper: the type of a call is the
// first answer that is not Unknown.
extern const vornql::multiTypeMapper DefaultTypeMapper;

// The pattern ".+".
extern const vornql::RegexPtr matchAllRegex;

// The value of the environment variable DOVIVE_PANIC_CRASH, read once at
// start-up as a boolean ("1", "t", "T", "TRUE", "true", "True" are true;
// anything else, an empty value and an unset variable are false).
extern const bool willCrash;

// The reading of willCrash from a variable's value (null when unset).
bool parseWillCrash(const char* value);

}  // namespace vorn::query
