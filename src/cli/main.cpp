#include "Commands.h"
#include "CoreDumps.h"
#include "Interrupt.h"
#include "UDisksStack.h"

#include <QCoreApplication>
#include <QFile>

int main(int argc, char *argv[])
{
    // First of all: the passwords typed and the keys made from them must not
    // end up in a core file.
    CoreDumps::disable();
    Interrupt::install();
    QCoreApplication app(argc, argv);
    UDisksStack udisks;
    VaultEngine::setKernelStack(&udisks);
    QStringList arguments;
    // Paths are bytes on Linux: decode them the way QFile encodes them back.
    for (int i = 1; i < argc; ++i)
        arguments.append(QFile::decodeName(argv[i]));
    return Commands::run(arguments);
}
