/*
 * Tests the registry layer against a throwaway directory: each test points ZIRK_REGISTRY_DIR at
 * its own temp_dir and builds keys below registry_hklm() through the public calls only. The tests
 * cover case-insensitive lookup with the created case kept for listing, names that would be
 * awkward as file names, deletion and handles left pointing at deleted keys, enumeration indexes
 * while keys change, and concurrent writers, readers and creators. The last test also looks into
 * the on-disk tree, where the key SOFTWARE\Race appears as HKEY_LOCAL_MACHINE/k_software/k_race
 * and names starting with "t_" count as leftover work files.
 */
#include <dirent.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/test_util.h"
#include <gtest/gtest.h>

namespace {

class RegistryTest : public ::testing::Test {
protected:
    // The variable is set before any registry call in the test, so the tree lands in this test's
    // directory; the overwrite flag 1 replaces whatever an earlier test left.
    void SetUp() override { setenv("ZIRK_REGISTRY_DIR", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("ZIRK_REGISTRY_DIR"); }

    // Uses EXPECT rather than ASSERT so the helper can return a value; on failure the path is
    // printed and an empty pointer comes back, which callers check with ASSERT_TRUE where it
    // matters.
    registry_key_ptr create(const std::string& path)
    {
        registry_key_ptr key;
        EXPECT_EQ(REGISTRY_OK, registry_create_key(registry_hklm(), path, &key)) << path;
        return key;
    }

    std::vector<std::string> subkeys(registry_key* key)
    {
        std::vector<std::string> names;
        std::string name;
        // Asks for index 0, 1, 2 and so on until any result other than REGISTRY_OK, so an error
        // ends the list the same way REGISTRY_NO_MORE_ITEMS does.
        for (uint32_t i = 0; registry_enum_key(key, i, &name) == REGISTRY_OK; ++i)
            names.push_back(name);
        return names;
    }

    // Constructed before SetUp runs, so its path is ready when the environment variable is set.
    temp_dir dir;
};

TEST_F(RegistryTest, CreateOpenSetGet)
{
    registry_key_ptr missing;
    EXPECT_EQ(
        REGISTRY_NOT_FOUND, registry_open_key(registry_hklm(), "SOFTWARE\\Velquor", &missing));

    // Every missing key on the path is created; a trailing backslash is
    // ignored.
    registry_key_ptr key = create("SOFTWARE\\Velquor\\Velquor Tessavane\\");
    ASSERT_TRUE(key);
    EXPECT_EQ(REGISTRY_OK, registry_set_string(key.get(), "ZIRKHome", "/opt/zirk"));
    // The second set overwrites the first; the read below expects "/srv/zirk".
    EXPECT_EQ(REGISTRY_OK, registry_set_string(key.get(), "ZIRKHome", "/srv/zirk"));

    registry_key_ptr again;
    // Both the key path and, below, the value name are matched without regard to case.
    ASSERT_EQ(REGISTRY_OK,
        registry_open_key(registry_hklm(), "software\\VELQUOR\\velquor tessavane", &again));
    std::string value;
    EXPECT_EQ(REGISTRY_OK, registry_get_string(again.get(), "zirkhome", &value));
    EXPECT_EQ("/srv/zirk", value);
    EXPECT_EQ(REGISTRY_NOT_FOUND, registry_get_string(again.get(), "Language", &value));

    // Names keep the case they were created with.
    registry_key_ptr software;
    ASSERT_EQ(REGISTRY_OK, registry_open_key(registry_hklm(), "SOFTWARE", &software));
    // Listing returns "Velquor" as it was first created, not the lower-case spelling used to open
    // it.
    EXPECT_EQ(std::vector<std::string> { "Velquor" }, subkeys(software.get()));
    // Creating an existing key opens it.
    registry_key_ptr lower = create("software\\velquor");
    // Creating it again in another case neither adds a second entry nor renames the first.
    EXPECT_EQ(std::vector<std::string> { "Velquor" }, subkeys(software.get()));

    // The tree lives below the directory named by ZIRK_REGISTRY_DIR.
    EXPECT_EQ(dir.path(), registry_root_dir());
    EXPECT_TRUE(file_exists(dir.file("HKEY_LOCAL_MACHINE")));
}

TEST_F(RegistryTest, AnyNameRoundTrips)
{
    registry_key_ptr base = create("SOFTWARE\\Test");
    // Each name serves as both a key name and a value name: a slash, dot names, an embedded NUL
    // (length 10 given so it is kept), percent signs, UTF-8, two 300-character names differing
    // only in the last character, and names shaped like the on-disk "k_" and "t_" prefixes.
    const std::vector<std::string> names = {
        "a/b",
        "..",
        ".",
        ".name",
        std::string("nul\0inside", 10),
        "100%",
        "%41",
        "jdoe+10.1.1.5",
        "\xc3\xbc"
        "ber",
        std::string(300, 'x') + "Y",
        std::string(300, 'x') + "Z",
        "k_fake",
        "t_1_2_3",
    };
    for (const std::string& name : names) {
        registry_key_ptr key;
        ASSERT_EQ(REGISTRY_OK, registry_create_key(base.get(), name, &key));
        ASSERT_EQ(REGISTRY_OK, registry_set_string(key.get(), name, "v:" + name));
    }
    std::vector<std::string> listed = subkeys(base.get());
    // The set comparison checks every name comes back; the size check below also catches a name
    // listed twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
        std::set<std::string>(listed.begin(), listed.end()));
    EXPECT_EQ(names.size(), listed.size());
    for (const std::string& name : names) {
        registry_key_ptr key;
        ASSERT_EQ(REGISTRY_OK, registry_open_key(base.get(), name, &key)) << name;
        std::string value;
        ASSERT_EQ(REGISTRY_OK, registry_get_string(key.get(), name, &value));
        EXPECT_EQ("v:" + name, value);
    }
}

TEST_F(RegistryTest, DeleteKey)
{
    registry_key_ptr base = create("SOFTWARE\\DeadEntry");
    registry_key_ptr entry = create("SOFTWARE\\DeadEntry\\jdoe+10.1.1.5");
    ASSERT_EQ(REGISTRY_OK, registry_set_string(entry.get(), "Time", "1,2"));
    create("SOFTWARE\\DeadEntry\\parent\\child");

    // A key that still has a subkey cannot be deleted; its child is removed first through a
    // backslash path.
    EXPECT_EQ(REGISTRY_ACCESS_DENIED, registry_delete_key(base.get(), "parent"));
    EXPECT_EQ(REGISTRY_OK, registry_delete_key(base.get(), "parent\\child"));
    // Deletion matches names without regard to case, like lookup.
    EXPECT_EQ(REGISTRY_OK, registry_delete_key(base.get(), "PARENT"));
    EXPECT_EQ(REGISTRY_OK, registry_delete_key(base.get(), "JDOE+10.1.1.5"));
    EXPECT_EQ(REGISTRY_NOT_FOUND, registry_delete_key(base.get(), "jdoe+10.1.1.5"));
    EXPECT_TRUE(subkeys(base.get()).empty());

    // A handle to a deleted key reports it instead of writing into nowhere.
    std::string value;
    // entry still holds a handle from before the delete.
    EXPECT_EQ(REGISTRY_KEY_DELETED, registry_set_string(entry.get(), "Time", "3,4"));
    EXPECT_EQ(REGISTRY_KEY_DELETED, registry_get_string(entry.get(), "Time", &value));
    registry_key_ptr child;
    EXPECT_EQ(REGISTRY_KEY_DELETED, registry_create_key(entry.get(), "x", &child));

    // A new key of the same name starts without the old values.
    registry_key_ptr fresh = create("SOFTWARE\\DeadEntry\\jdoe+10.1.1.5");
    // The new key reuses the name but not the data, so "Time" is gone.
    EXPECT_EQ(REGISTRY_NOT_FOUND, registry_get_string(fresh.get(), "Time", &value));
}

TEST_F(RegistryTest, EnumerationIndexes)
{
    registry_key_ptr base = create("SOFTWARE\\Enum");
    std::string name;
    // An empty key has nothing even at index 0.
    EXPECT_EQ(REGISTRY_NO_MORE_ITEMS, registry_enum_key(base.get(), 0, &name));
    for (const char* n : { "c", "a", "b", "d" })
        create(std::string("SOFTWARE\\Enum\\") + n);
    std::vector<std::string> all = subkeys(base.get());
    ASSERT_EQ(4u, all.size());
    EXPECT_EQ(all, subkeys(base.get())); // stable while nothing changes

    // A delete through the same handle shifts the later indexes down, so
    // deleting from the last index to the first removes everything.
    for (uint32_t i = 4; i-- > 0;) {
        ASSERT_EQ(REGISTRY_OK, registry_enum_key(base.get(), i, &name));
        EXPECT_EQ(all[i], name);
        ASSERT_EQ(REGISTRY_OK, registry_delete_key(base.get(), name));
    }
    EXPECT_EQ(REGISTRY_NO_MORE_ITEMS, registry_enum_key(base.get(), 0, &name));

    // A key deleted through another handle during an enumeration is skipped.
    for (const char* n : { "a", "b", "c" })
        create(std::string("SOFTWARE\\Enum\\") + n);
    std::string first;
    ASSERT_EQ(REGISTRY_OK, registry_enum_key(base.get(), 0, &first));
    registry_key_ptr other;
    ASSERT_EQ(REGISTRY_OK, registry_open_key(registry_hklm(), "SOFTWARE\\Enum", &other));
    ASSERT_EQ(REGISTRY_OK, registry_delete_key(other.get(), "b"));
    std::vector<std::string> rest;
    // Continues the enumeration at index 1 after the delete through the other handle; only the
    // absence of "b" is checked, not the count.
    for (uint32_t i = 1; registry_enum_key(base.get(), i, &name) == REGISTRY_OK; ++i)
        rest.push_back(name);
    for (const std::string& n : rest)
        EXPECT_NE("b", n);
}

TEST_F(RegistryTest, ConcurrentWritersAndReaders)
{
    registry_key_ptr key = create("SOFTWARE\\Race");
    // The two values differ in length and content, so a torn or cut value matches neither.
    const std::string a(5000, 'a');
    const std::string b(7000, 'b');
    ASSERT_EQ(REGISTRY_OK, registry_set_string(key.get(), "Time", a));

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // Writer 0 stores b on even rounds and a on odd ones, writer 1 the opposite, so at each
        // round the two threads write different values.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                EXPECT_EQ(REGISTRY_OK, registry_set_string(key.get(), "Time", (i + t) % 2 ? a : b));
        });
    }
    // Readers see one whole value or the other, never a mix or a cut.
    int torn = 0;
    threads.emplace_back([&] {
        std::string value;
        for (int i = 0; i < 400; ++i) {
            // Reads "time" while writers use "Time", relying on case-insensitive value names.
            ASSERT_EQ(REGISTRY_OK, registry_get_string(key.get(), "time", &value));
            if (value != a && value != b)
                ++torn;
        }
    });
    // Creators of the same key agree on one key.
    for (int t = 0; t < 4; ++t) {
        // Four threads each create k0 to k49, so every name is created concurrently four times;
        // the check below expects exactly 50 subkeys.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                registry_key_ptr k;
                EXPECT_EQ(REGISTRY_OK,
                    registry_create_key(
                        registry_hklm(), "SOFTWARE\\Race\\k" + std::to_string(i), &k));
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, torn);
    EXPECT_EQ(50u, subkeys(key.get()).size());

    // No work files are left behind in the key's directory.
    std::string key_dir = dir.file("HKEY_LOCAL_MACHINE/k_software/k_race");
    DIR* d = opendir(key_dir.c_str());
    ASSERT_NE(nullptr, d);
    int leftovers = 0;
    while (dirent* e = readdir(d))
        leftovers += e->d_name[0] == 't' && e->d_name[1] == '_';
    closedir(d);
    EXPECT_EQ(0, leftovers);
}

} // namespace
