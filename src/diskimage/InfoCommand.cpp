/*
 * Lists the mounted images on standard output, either as one line per volume with mount point, tab
 * and image path, or as an XML property list. The arguments are checked before anything is looked
 * up, and the output is flushed before success is reported. With nothing mounted, the text form
 * prints nothing and the property list holds an empty array.
 */
#include "Commands.h"

#include "Attachments.h"
#include "ExitCodes.h"
#include "Plist.h"
#include "RuntimeDir.h"
#include "ToolFailure.h"

#include <cstdio>

namespace {

// The shape of an attach report, one dict per image: the callers that read
// one already know how to read the other.
void printPlist(const std::vector<Attachments::Listed> &volumes)
{
    plist_t root = plist_new_dict();
    plist_t images = plist_new_array();
    for (const Attachments::Listed &volume : volumes) {
        plist_t image = plist_new_dict();
        plist_dict_set_item(image, "image-path", plist_new_string(volume.image.c_str()));
        plist_t entities = plist_new_array();
        plist_t entity = plist_new_dict();
        plist_dict_set_item(entity, "mount-point", plist_new_string(volume.mountPoint.c_str()));
        // The array takes ownership of the entity, as each container here does of its items, so
        // freeing root at the end frees the whole tree.
        plist_array_append_item(entities, entity);
        plist_dict_set_item(image, "system-entities", entities);
        plist_array_append_item(images, image);
    }
    plist_dict_set_item(root, "images", images);
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::fwrite(xml, 1, length, stdout);
    // The XML text is a buffer of its own, not part of root's tree.
    Plist::freeXml(xml);
    plist_free(root);
}

} // namespace

int runInfo(const std::vector<std::string> &args)
{
    bool plist = false;
    for (const std::string &arg : args) {
        if (arg != "-plist")
            throw ToolFailure(ExitCode::Usage, "info takes only -plist (see latchkeep-image --help)");
        plist = true;
    }
    const std::vector<Attachments::Listed> volumes = Attachments::listMounted(RuntimeDir::ensure());
    if (plist)
        printPlist(volumes);
    else
        for (const Attachments::Listed &volume : volumes)
            std::printf("%s\t%s\n", volume.mountPoint.c_str(), volume.image.c_str());
    // stdout is buffered, so a full disk may show only here.
    if (std::fflush(stdout) != 0)
        throw ToolFailure(ExitCode::Failure, "Couldn't write the list to standard output");
    return ExitCode::Ok;
}
