#ifdef VELMORA_WITH_ODBC

#include "rekey/TableSession.h"

#include "rekey/RekeyError.h"
#include "rekey/TableRun.h"

namespace velmora::rekey {

Session OpenSession(const std::string& connect) {
    Session session;
    const std::string told = WithoutCreating(connect);
    try {
        session.connection = std::make_unique<OdbcConnection>(told);
    } catch (const OdbcError& error) {
        const bool file = told != connect;
        throw RekeyError(RekeyFault::BadInput, std::string(error.what()) + " (check --connect" +
                                                   (file ? ": is the database file there? velmora never makes one" : "") +
                                                   "); nothing was written");
    }
    session.connection->SetAutoCommit(false);
    session.dialect = std::make_unique<SqlDialect>(SqlDialect::KindOf(session.connection->dbmsName()),
                                                   session.connection->identifierQuote());
    return session;
}

void DatabaseFailure(const OdbcError& error) {
    throw RekeyError(RekeyFault::Database, std::string("database: ") + error.what());
}

}  // namespace velmora::rekey

#endif
