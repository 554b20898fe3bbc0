// Opening a statistics database: the version of its schema, databases that are not ours, and
// what is said about the database in messages.
#include "server/statistics_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backend_test_support.h"
#include "platform/core/exceptions.h"
#include "server/pg_connection.h"
#include "server/postgres_backend.h"
#include "server_test_support.h"

namespace zeb::server {
namespace {

namespace fs = std::filesystem;
using test::Backend;

std::unique_ptr<StatisticsBackend> open(const std::string& database, bool readOnly = false) {
  BackendOptions options;
  options.database = database;
  options.readOnly = readOnly;
  return openStatisticsBackend(options);
}

// A database of the backend's, set up by "prepare" (statements run from outside the server),
// which every open must refuse with "message" and leave as it was.
struct Refusal {
  const char* name;
  Backend backend;
  bool ours;  // made by the server first, then changed by "prepare"
  std::string prepare;
  std::string message;  // after "Database 'DATABASE': "
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

const std::string kNewer =
    "its schema is version 2, newer than this program knows (1); use the zeb18000 that wrote "
    "it, or a later one";
const std::string kNewerPostgres =
    "its schema is version " + std::to_string(kPostgresSchemaVersion + 1) +
    ", newer than this program knows (" + std::to_string(kPostgresSchemaVersion) +
    "); use the zeb18000 that wrote it, or a later one";
const std::string kNotOurs = "not a statistics database of zeb18000: ";

std::vector<Refusal> refusals() {
  return {
      {"SQLiteOfANewerVersion", Backend::kSqlite, true, "UPDATE schema_version SET version = 2",
       kNewer},
      {"SQLiteOfAnotherApplication", Backend::kSqlite, false,
       "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
       "INSERT INTO customers VALUES (1, 'x')",
       kNotOurs + "it holds the table 'customers'"},
      {"SQLiteWithOurTableNameAndOtherColumns", Backend::kSqlite, false,
       "CREATE TABLE estatistica_email (id INTEGER, name TEXT)",
       kNotOurs + "its table estatistica_email has other columns (id, name) than ours"},
      {"SQLiteWithOneOfOurTablesChanged", Backend::kSqlite, true,
       "ALTER TABLE merge_state ADD COLUMN note TEXT",
       kNotOurs + "its table merge_state has other columns (id, merged_through, note) than ours"},
      {"PostgreSQLOfANewerVersion", Backend::kPostgres, true,
       "UPDATE zeb_schema_version SET version = " + std::to_string(kPostgresSchemaVersion + 1),
       kNewerPostgres},
      {"PostgreSQLWithATableOfOurNameNotMadeByUs", Backend::kPostgres, false,
       "CREATE TABLE estatistica_email (id integer, name text)",
       kNotOurs + "it holds a table estatistica_email that zeb18000 did not make"},
      {"PostgreSQLWithOurTableChanged", Backend::kPostgres, true,
       "ALTER TABLE estatistica_email DROP COLUMN qtemail",
       kNotOurs +
           "its table estatistica_email has other columns (cdfilial text, nmorigem text, "
           "nmdestino text, anetlemail text, meetlemail text, dietlemail text, bietlemail text, "
           "seetlemail text, tretlemail text, vrvoldados double precision) than ours"},
  };
}

class RefusedDatabaseTest : public ::testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override {
    dir_ = test::freshTestDirectory("zeb_backend_test_");
    if (GetParam().backend == Backend::kPostgres) {
      ZEB_REQUIRE_POSTGRESQL(schema_.uri());
      database_ = schema_.uri();
    } else {
      database_ = (dir_ / "stats.db").string();
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  void exec(const std::string& sql) {
    if (GetParam().backend == Backend::kPostgres) {
      schema_.exec(sql);
    } else {
      test::execOn(database_, sql.c_str());
    }
  }

  // What the database holds, to tell whether an open changed it.
  std::string contents() {
    if (GetParam().backend == Backend::kSqlite) {
      std::ifstream in(database_, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      return bytes.str();
    }
    PgConnection c(database_);
    std::vector<PgResult> r = c.exec(
        "SELECT coalesce(string_agg(c.relname || ' ' || c.relkind::text, ', ' ORDER BY c.relname), "
        "'')"
        " FROM pg_class c WHERE c.relnamespace = current_schema()::text::regnamespace",
        "reading the schema");
    std::string relations(pgField(r[0], 0, 0));
    if (relations.find("zeb_schema_version") == std::string::npos) return relations;
    r = c.exec("SELECT version FROM zeb_schema_version", "reading the version");
    return relations + "; version " + std::string(pgField(r[0], 0, 0));
  }

  fs::path dir_;
  test::PostgresSchema schema_;
  std::string database_;
};

TEST_P(RefusedDatabaseTest, EveryOpenIsRefusedAndChangesNothing) {
  const Refusal& c = GetParam();
  if (c.ours) open(database_).reset();
  exec(c.prepare);
  std::string before = contents();
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "for reading" : "for writing");
    try {
      open(database_, readOnly);
      ADD_FAILURE() << "opened";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Database '" + database_ + "': " + c.message);
    }
    EXPECT_EQ(contents(), before);
  }
  if (c.backend == Backend::kSqlite) {
    EXPECT_FALSE(fs::exists(database_ + "-pending"));
    EXPECT_FALSE(fs::exists(database_ + "-wal"));
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, RefusedDatabaseTest, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// A database of version 2 (its key six columns) opened for writing is brought to this version:
// its rows stay, the key becomes the one text, and a change meets the rows stored before.
TEST(PostgresUpgradeTest, VersionTwoKeepsItsRowsAndTakesTheNewKey) {
  test::PostgresSchema schema;
  ZEB_REQUIRE_POSTGRESQL(schema.uri());
  open(schema.uri()).reset();
  schema.exec(
      "DROP INDEX estatistica_email_key;"
      "CREATE UNIQUE INDEX estatistica_email_key ON estatistica_email (cdfilial, anetlemail,"
      " meetlemail, dietlemail, lower(nmorigem), lower(nmdestino));"
      "UPDATE zeb_schema_version SET version = 2;"
      "INSERT INTO estatistica_email VALUES ('0001', 'A@x.com', 'b@x.com', '2025', '12', '05',"
      " '6\u00b0Bim', '4\u00b0Tri', '2\u00b0Sem', 10, 1)");
  auto backend = open(schema.uri());
  EmailBatch batch;
  std::string text =
      test::json::array({test::deltaOf(test::json::array({test::insertChange(
                            test::statRow("0001", "a@X.com", "b@x.com", "2025-12-05", 30, 2))}))})
          .dump();
  decodeSetEmailParams(text, batch);
  backend->accept("session", text, batch);
  backend->flush();
  std::vector<std::string> rows;
  backend->forEach({}, [&](const EmailRow& r) {
    rows.push_back(std::string(r.texts[kNMORIGEM]) + " " + std::to_string(r.volume));
  });
  EXPECT_EQ(rows, std::vector<std::string>{"a@X.com 30.000000"});
  PgConnection c(schema.uri());
  EXPECT_EQ(pgField(c.exec("SELECT version FROM zeb_schema_version", "reading").front(), 0, 0),
            std::to_string(kPostgresSchemaVersion));
}

// A password given in the URI never reaches a message; the rest of it does, to say which
// database failed.
TEST(ShownUriTest, LeavesThePasswordOut) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  for (const Case& c : {
           Case{"postgresql://stats:s3cret@db.example.com:5433/zeb",
                "postgresql://stats@db.example.com:5433/zeb"},
           Case{"postgres://stats:p%40ss@db/zeb?sslmode=require",
                "postgres://stats@db/zeb?sslmode=require"},
           Case{"postgresql://db/zeb?password=s3cret&sslmode=require",
                "postgresql://db/zeb?sslmode=require"},
           Case{"postgresql://stats@db/zeb?sslmode=require&password=s3cret",
                "postgresql://stats@db/zeb?sslmode=require"},
           Case{"postgresql://stats@[::1]:5432/zeb", "postgresql://stats@[::1]:5432/zeb"},
           Case{"postgresql:///zeb?host=/run/postgresql", "postgresql:///zeb?host=/run/postgresql"},
       }) {
    EXPECT_EQ(shownUri(c.uri), c.shown) << c.uri;
  }
}

TEST(PostgresConnectTest, FailureNamesTheDatabaseWithoutItsPassword) {
  // A port nobody listens on: the first of the dynamic range is as good as any.
  try {
    open("postgresql://stats:s3cret@127.0.0.1:1/zeb?connect_timeout=5");
    FAIL() << "connected";
  } catch (const platform::Exception& e) {
    std::string message = e.what();
    EXPECT_TRUE(message.starts_with(
        "Database 'postgresql://stats@127.0.0.1:1/zeb?connect_timeout=5': cannot connect: "))
        << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace zeb::server
