// The stand-in of the server behind the suite's data manager: takes what the
// data manager writes from the threads that call it, one line per message in
// <state>/data-server.log, and answers nothing.
#include "DataService.h"
#include "LocalServer.h"
#include "StandinRoot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Nexora::LocalServer server(Nexora::data::serviceName());
    server.addService(Nexora::data::kService, {Nexora::data::kVersion},
                      [](const Nexora::LocalServer::Request &r, const Nexora::LocalServer::Reply &) {
                          QDir().mkpath(standin::stateDir());
                          QFile f(standin::stateDir() + QStringLiteral("/data-server.log"));
                          if (f.open(QIODevice::WriteOnly | QIODevice::Append))
                              f.write(QByteArray::number(r.message) + '\t' + r.payload + '\n');
                      });
    return server.serve();
}
