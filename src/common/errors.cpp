// System failures in the user's words: the errno values a user can meet get our own French
// text; the rarer ones keep the system's.
#include "common.h"

#include <cerrno>
#include <cstring>

namespace common {

std::string error_text(int err)
{
    switch (err) {
    case EACCES:
    case EPERM: return "permission refusée";
    case ENOENT: return "fichier ou dossier introuvable";
    case ENOTDIR: return "un élément du chemin n'est pas un dossier";
    case EISDIR: return "c'est un dossier";
    case ENOSPC: return "disque plein";
    case EDQUOT: return "quota disque dépassé";
    case EROFS: return "système de fichiers en lecture seule";
    case EEXIST: return "le fichier existe déjà";
    case ENAMETOOLONG: return "nom de fichier trop long";
    case EMFILE:
    case ENFILE: return "trop de fichiers ouverts";
    case ENOMEM: return "mémoire insuffisante";
    case EIO: return "erreur d'entrée-sortie du disque";
    case EXDEV: return "déplacement impossible entre deux systèmes de fichiers";
    case ENOTEMPTY: return "le dossier n'est pas vide";
    case ELOOP: return "trop de liens symboliques";
    default: return std::strerror(err);
    }
}

std::string error_text(const std::error_code& ec)
{
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return error_text(ec.value());
    return ec.message();
}

}  // namespace common
