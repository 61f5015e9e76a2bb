// The serialized file inside a bundle: its header (Unity 5 to Unity 6 layouts), the types with
// their type trees (names in a local string buffer or in Unity's table of common strings),
// the object table with path ids, and the external references.
#include "assetbundle/assetbundle.h"

namespace assetbundle {

namespace {

// Unity's shared type-tree strings; a name offset with the high bit set points in here.
constexpr std::string_view COMMON_STRINGS[] = {
    "AABB", "AnimationClip", "AnimationCurve", "AnimationState", "Array", "Base", "BitField", "bitset", "bool",
    "char", "ColorRGBA", "Component", "data", "deque", "double", "dynamic_array", "FastPropertyName", "first",
    "float", "Font", "GameObject", "Generic Mono", "GradientNEW", "GUID", "GUIStyle", "int", "list", "long long",
    "map", "Matrix4x4f", "MdFour", "MonoBehaviour", "MonoScript", "m_ByteSize", "m_Curve",
    "m_EditorClassIdentifier", "m_EditorHideFlags", "m_Enabled", "m_ExtensionPtr", "m_GameObject", "m_Index",
    "m_IsArray", "m_IsStatic", "m_MetaFlag", "m_Name", "m_ObjectHideFlags", "m_PrefabInternal",
    "m_PrefabParentObject", "m_Script", "m_StaticEditorFlags", "m_Type", "m_Version", "Object", "pair",
    "PPtr<Component>", "PPtr<GameObject>", "PPtr<Material>", "PPtr<MonoBehaviour>", "PPtr<MonoScript>",
    "PPtr<Object>", "PPtr<Prefab>", "PPtr<Sprite>", "PPtr<TextAsset>", "PPtr<Texture>", "PPtr<Texture2D>",
    "PPtr<Transform>", "Prefab", "Quaternionf", "Rectf", "RectInt", "RectOffset", "second", "set", "short", "size",
    "SInt16", "SInt32", "SInt64", "SInt8", "staticvector", "string", "TextAsset", "TextMesh", "Texture",
    "Texture2D", "Transform", "TypelessData", "UInt16", "UInt32", "UInt64", "UInt8", "unsigned int",
    "unsigned long long", "unsigned short", "vector", "Vector2f", "Vector3f", "Vector4f",
    "m_ScriptingClassIdentifier", "Gradient", "Type*", "int2_storage", "int3_storage", "BoundsInt",
    "m_CorrespondingSourceObject", "m_PrefabInstance", "m_PrefabAsset", "FileSize", "Hash128",
    "RenderingLayerMask"};

// Offsets count as if the table's strings lay end to end, each with a closing zero: "AABB" is at
// 0, "AnimationClip" at 5, "AnimationCurve" at 19. Order and spelling of the table therefore
// matter: an entry inserted or changed in length shifts all those after it. An offset that starts
// no string gives "?" and the number instead of failing.
std::string common_string(std::uint32_t offset)
{
    std::uint32_t at = 0;
    for (std::string_view s : COMMON_STRINGS) {
        if (at == offset) return std::string(s);
        at += std::uint32_t(s.size()) + 1;
        if (at > offset) break;
    }
    return "?" + std::to_string(offset);
}

// The high bit selects the common table and the other 31 bits are the offset. A local name without
// a closing zero runs to the end of the buffer.
std::string tree_string(std::string_view local, std::uint32_t offset)
{
    if (offset & 0x80000000u) return common_string(offset & 0x7fffffffu);
    if (offset >= local.size()) corrupt("nom de type hors du tableau de chaînes");
    const std::size_t end = local.find('\0', offset);
    return std::string(local.substr(offset, end == std::string_view::npos ? local.size() - offset : end - offset));
}

// A type tree as a flat node list with a local string buffer (format 10 and 12 onwards).
std::vector<TypeNode> read_tree(Cursor& c, std::uint32_t version)
{
    const std::int32_t count = c.get<std::int32_t>();
    const std::int32_t strings = c.get<std::int32_t>();
    // The fields read below add up to 2 + 1 + 1 + 5 * 4 = 24 bytes, plus an 8-byte hash from
    // version 19.
    const std::size_t node_bytes = version >= 19 ? 32 : 24;
    // Tested before the tree is allocated, so a corrupt count cannot ask for more nodes than the
    // data could hold.
    if (count < 0 || strings < 0 || std::uint64_t(count) * node_bytes + std::uint64_t(strings) > c.left())
        corrupt("arbre de types hors des données");
    // The names lie after all the nodes, so both blocks are taken first and the nodes are read
    // through a cursor of their own. This leaves c just past the strings, whatever the loop reads.
    Cursor nodes{c.take(std::uint64_t(count) * node_bytes), 0, c.big_endian};
    const std::string_view local = c.take(std::uint64_t(strings));
    std::vector<TypeNode> tree(static_cast<std::size_t>(count));
    for (TypeNode& n : tree) {
        nodes.get<std::uint16_t>();  // version
        n.level = nodes.get<std::uint8_t>();
        n.flags = nodes.get<std::uint8_t>();
        n.type = tree_string(local, nodes.get<std::uint32_t>());
        n.name = tree_string(local, nodes.get<std::uint32_t>());
        n.byte_size = nodes.get<std::int32_t>();
        nodes.get<std::int32_t>();  // index
        n.meta = nodes.get<std::uint32_t>();
        if (version >= 19) nodes.get<std::uint64_t>();  // reference type hash
    }
    // Each node's subtree ends at the next node of its level or above; levels step down by one.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        // The first node is the only one at level 0, and a node may be at most one level deeper
        // than the one before it, so each has a parent.
        if (i == 0 ? tree[i].level != 0 : tree[i].level > tree[i - 1].level + 1 || tree[i].level == 0)
            corrupt("niveaux de l'arbre de types incohérents");
        if (tree[i].level > MAX_TYPE_DEPTH) corrupt("arbre de types trop profond");
        // Levels 0 1 2 1 show how this works: at node 3, nodes 2 and 1 are closed with end 3, and
        // after the loop nodes 0 and 3 get end 4. The stack holds the chain of ancestors of the
        // current node.
        while (!open.empty() && tree[open.back()].level >= tree[i].level) {
            tree[open.back()].end = std::uint32_t(i);
            open.pop_back();
        }
        open.push_back(i);
    }
    for (std::size_t i : open) tree[i].end = std::uint32_t(tree.size());
    return tree;
}

// Reads one type entry. Fields come and go with the version, and nothing marks where an entry
// ends, so a field missed or read in excess would misplace everything after it.
SerializedType read_type(Cursor& c, std::uint32_t version, bool type_trees, bool reference)
{
    SerializedType t;
    t.class_id = c.get<std::int32_t>();
    if (version >= 16) c.get<std::uint8_t>();  // stripped
    std::int16_t script_index = -1;
    if (version >= 17) script_index = c.get<std::int16_t>();
    if (version >= 13) {
        // The script id is there only for some types: before version 16 a negative class id tells,
        // from then on class 114 (MonoBehaviour) or a script index.
        const bool script = reference || (version < 16 ? t.class_id < 0 : (t.class_id == 114 || script_index >= 0));
        if (script) c.skip(16);  // script id
        c.skip(16);              // type hash
    }
    if (type_trees) {
        if (version < 12 && version != 10) corrupt("arbre de types d'ancien format non pris en charge");
        t.tree = read_tree(c, version);
        if (version >= 21) {
            if (reference) {
                c.cstring();  // class name
                c.cstring();  // namespace
                c.cstring();  // assembly
            } else {
                // The dependencies are a count and that many 4-byte values; they are not needed,
                // only stepped over.
                const std::int32_t deps = c.get<std::int32_t>();
                if (deps < 0) corrupt("dépendances de type invalides");
                c.skip(std::uint64_t(deps) * 4);
            }
        }
    }
    return t;
}

}  // namespace

// Ids outside this list give an empty string, not an error.
std::string class_name(std::int32_t id)
{
    switch (id) {
    case 1: return "GameObject";
    case 4: return "Transform";
    case 21: return "Material";
    case 23: return "MeshRenderer";
    case 28: return "Texture2D";
    case 33: return "MeshFilter";
    case 43: return "Mesh";
    case 48: return "Shader";
    case 114: return "MonoBehaviour";
    case 115: return "MonoScript";
    case 137: return "SkinnedMeshRenderer";
    case 142: return "AssetBundle";
    case 224: return "RectTransform";
    default: return "";
    }
}

// Reads the sections in stored order: header, types, objects, scripts, externals. None has a
// stored position, so each must be consumed to its last byte, even where its content is dropped.
SerializedFile read_serialized(std::string_view bytes)
{
    SerializedFile f;
    f.bytes = bytes;
    // The header is big-endian whatever the file's own byte order; the cursor switches to that
    // order only once the header is done.
    Cursor c{bytes, 0, true};
    std::uint64_t metadata = c.get<std::uint32_t>();
    std::uint64_t file_size = c.get<std::uint32_t>();
    f.version = c.get<std::uint32_t>();
    std::uint64_t data_offset = c.get<std::uint32_t>();
    // Refused before the version decides any layout below.
    if (f.version < 14 || f.version > 30)
        throw std::runtime_error("Version de fichier sérialisé non prise en charge : " + std::to_string(f.version));
    f.big_endian = c.get<std::uint8_t>() != 0;
    c.skip(3);
    // From version 22 the sizes come again as wider fields, which replace the values read above.
    // The last eight bytes are only stepped over.
    if (f.version >= 22) {
        metadata = c.get<std::uint32_t>();
        file_size = c.get<std::uint64_t>();
        data_offset = c.get<std::uint64_t>();
        c.get<std::uint64_t>();
    }
    // Besides finding truncated files, this makes the subtraction of data_offset from the size
    // safe from wrapping in the object loop.
    if (file_size > bytes.size() || data_offset > bytes.size() || metadata > bytes.size())
        corrupt("fichier sérialisé tronqué");
    c.big_endian = f.big_endian;

    f.unity_version = c.cstring(256);
    c.get<std::int32_t>();  // target platform
    const bool type_trees = c.get<std::uint8_t>() != 0;
    if (!type_trees) throw std::runtime_error("AssetBundle sans arbres de types : non pris en charge");
    const std::int32_t type_count = c.get<std::int32_t>();
    if (type_count < 0 || std::uint64_t(type_count) * 8 > c.left()) corrupt("nombre de types invalide");
    for (std::int32_t i = 0; i < type_count; ++i) f.types.push_back(read_type(c, f.version, type_trees, false));

    const std::int32_t object_count = c.get<std::int32_t>();
    // An entry takes at least 20 bytes: 8 of path id and 4 each for start, size and type. This
    // bounds the reserve that follows.
    if (object_count < 0 || std::uint64_t(object_count) * 20 > c.left()) corrupt("nombre d'objets invalide");
    f.objects.reserve(std::size_t(object_count));
    for (std::int32_t i = 0; i < object_count; ++i) {
        ObjectInfo o;
        // Older entries can end on an odd number of bytes, so each one is aligned before its path
        // id.
        c.align(4);
        o.path_id = c.get<std::int64_t>();
        std::uint64_t start = f.version >= 22 ? c.get<std::uint64_t>() : c.get<std::uint32_t>();
        o.size = c.get<std::uint32_t>();
        o.type = c.get<std::int32_t>();
        if (f.version < 16) {
            o.class_id = c.get<std::uint16_t>();
        } else {
            // From version 16 the field is an index into the types, and must be checked before it
            // is used as one.
            if (o.type < 0 || o.type >= type_count) corrupt("type d'objet inconnu");
            o.class_id = f.types[std::size_t(o.type)].class_id;
        }
        if (f.version < 17) c.skip(2);   // script type index
        if (f.version == 15 || f.version == 16) c.skip(1);  // stripped
        if (f.version < 16) {
            // The type field holds the class id in old files: find its type.
            std::int32_t found = -1;
            // The search does not stop at a match, so the last type with that class id wins. With
            // none, the object's type is -1, which users of the index must allow for.
            for (std::size_t t = 0; t < f.types.size(); ++t)
                if (f.types[t].class_id == o.type) found = std::int32_t(t);
            o.type = found;
        }
        // Written with subtractions because start + size could wrap for a huge start. The second
        // part is evaluated only when start fits.
        if (start > bytes.size() - data_offset || o.size > bytes.size() - data_offset - start)
            corrupt("objet hors du fichier");
        // Stored starts count from the data section; the offset kept here counts from the
        // beginning of the file.
        o.offset = data_offset + start;
        f.objects.push_back(o);
    }

    // Script entries are read only to reach the externals behind them: 4 bytes and 8 bytes each,
    // hence the 12.
    const std::int32_t scripts = c.get<std::int32_t>();
    if (scripts < 0 || std::uint64_t(scripts) * 12 > c.left()) corrupt("nombre de scripts invalide");
    for (std::int32_t i = 0; i < scripts; ++i) {
        c.get<std::int32_t>();
        c.align(4);
        c.get<std::int64_t>();
    }

    const std::int32_t externals = c.get<std::int32_t>();
    // At least 22 bytes each: two strings of one closing zero, and the 20 bytes of guid and kind.
    if (externals < 0 || std::uint64_t(externals) * 22 > c.left()) corrupt("nombre de références externes invalide");
    for (std::int32_t i = 0; i < externals; ++i) {
        c.cstring();  // empty
        c.skip(16 + 4);  // guid, kind
        // Unity's references name an external file by its position in this list, so every entry is
        // kept, in order, even one with an empty path.
        f.externals.push_back(c.cstring());
    }
    return f;
}

}  // namespace assetbundle
