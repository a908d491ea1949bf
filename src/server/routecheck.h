// Checking an installation before it serves: both configuration files and
// every route file, with the mistakes that would otherwise only show as an
// empty answer, a 500 or a log line at request time. `tesk --check` prints
// the report.
//
// What is checked: document errors; in the system configuration the port,
// the directories and the 404 page, the session settings, the driver word and
// (unless skipped) that the database can be reached; that the program-
// directory configuration exists and sweeps the same sessions; for every
// route file the diagnostics of its compiled plan (routes/routeplan: the
// words, fields, placeholders, view and session conditions of each verb),
// those between files (a url twice, overlapping patterns) and, with a
// database, that the database accepts each `sql`.
//
// The report never holds the reload secret or the database password: texts
// that come from outside (document error tokens of configuration files,
// client library messages) are cleaned of them.
//
// ReadRouteFiles hands the route files, read the same way, to the API
// description that `tesk --openapi` prints.
//
// Thread safety: CheckInstallation and ReadRouteFiles use only their arguments, the files they
// read and (the check) a database connection of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/routejson.h"
#include "routes/routeplan.h"

namespace tesk {

struct TCheckOptions {
  std::string SystemConfigPath;  // read by the listener: everything on the HTTP side
  // Read by the sweeper: beside the executable, or SystemConfigPath itself,
  // which is then checked once.
  std::string ProgramConfigPath;
  bool ConnectDatabase = true;  // false: the database is not reached
};

// One problem (see TDiagnostic).
using TCheckProblem = TDiagnostic;

struct TCheckReport {
  std::vector<std::string> Files;       // every file looked at, in order
  std::vector<TCheckProblem> Problems;  // grouped by file in the order of Files

  bool Clean() const { return Problems.empty(); }

  // The printed report: per file either one line per problem,
  //   <file>: line <L>, pos <P>: <message>     (with a place)
  //   <file>: <message>                        (without)
  // or "<file>: ok"; then "<N> files checked, no problems" or
  // "<N> files checked, <M> problem(s)".
  std::string Text() const;
};

TCheckReport CheckInstallation(const TCheckOptions& options);

// The route files of an installation, read as the check reads them: every
// "*.json" file of the RoutePath that the system configuration at
// systemConfigPath names, in path order. A file that cannot be read or bound
// is left out and its error (without secrets) is among Problems, as is a
// system configuration that cannot be read.
struct TRouteFiles {
  std::vector<std::pair<std::string, TRoutePlan>> Routes;  // path and compiled route
  std::vector<TCheckProblem> Problems;
};

TRouteFiles ReadRouteFiles(const std::string& systemConfigPath);

}  // namespace tesk
