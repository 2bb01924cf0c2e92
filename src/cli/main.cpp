#include "Commands.h"
#include "Interrupt.h"

#include <QCoreApplication>
#include <QFile>

int main(int argc, char *argv[])
{
    Interrupt::install();
    QCoreApplication app(argc, argv);
    QStringList arguments;
    // Paths are bytes on Linux: decode them the way QFile encodes them back.
    for (int i = 1; i < argc; ++i)
        arguments.append(QFile::decodeName(argv[i]));
    return Commands::run(arguments);
}
