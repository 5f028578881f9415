// libpq, loaded on first use: most runs never touch PostgreSQL, and linking libpq pulls some
// thirty libraries (TLS, Kerberos, LDAP) into the start of every run.
#pragma once

#include <libpq-fe.h>

namespace sling_standin {

// clang-format off
#define SLING_PQ_FUNCTIONS(X) \
  X(PQcancel) \
  X(PQclear) \
  X(PQcmdStatus) \
  X(PQcmdTuples) \
  X(PQconnectdbParams) \
  X(PQerrorMessage) \
  X(PQexec) \
  X(PQfinish) \
  X(PQfmod) \
  X(PQfname) \
  X(PQfreeCancel) \
  X(PQftype) \
  X(PQgetCancel) \
  X(PQgetResult) \
  X(PQgetisnull) \
  X(PQgetlength) \
  X(PQgetvalue) \
  X(PQnfields) \
  X(PQntuples) \
  X(PQputCopyData) \
  X(PQputCopyEnd) \
  X(PQresultErrorMessage) \
  X(PQresultStatus) \
  X(PQsendQuery) \
  X(PQsetNoticeProcessor) \
  X(PQsetSingleRowMode) \
  X(PQstatus)
// clang-format on

struct PqApi {
#define SLING_PQ_MEMBER(name) decltype(&::name) name = nullptr;
  SLING_PQ_FUNCTIONS(SLING_PQ_MEMBER)
#undef SLING_PQ_MEMBER
};

// The loaded library's functions. Throws Failure when libpq cannot be loaded.
const PqApi& pq();

}  // namespace sling_standin
