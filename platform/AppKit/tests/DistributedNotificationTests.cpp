/*
 * Exercises the distributed notification centre within one process. Three posts are made while a
 * journal file is configured, and the observer is removed before the last. The test then compares
 * what the observer saw, what the centre recorded and what the journal holds.
 */
#include <Foundation/DistributedNotificationCenter.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(DistributedNotificationCenter, PostsAreRecordedJournaledAndSeenLocally) {
    auto& center = ns::DistributedNotificationCenter::defaultCenter();
    // The centre is shared by the whole process, so posts left by earlier tests would spoil the
    // count below.
    center.clearPosted();
    auto journal = std::filesystem::temp_directory_path() / ("dnc-journal-" + std::to_string(getpid()));
    std::filesystem::remove(journal);
    setenv("OVREL_SIM_JOURNAL", journal.c_str(), 1);
    int seen = 0;
    auto token = center.addObserver("com.example.changed", [&](const ns::Notification&) { ++seen; });
    center.postNotificationName("com.example.changed", std::nullopt, {}, true);
    center.postNotificationName("com.example.other");
    // From here on a post is still recorded and journaled but no longer reaches the observer,
    // hence one sighting against three records.
    center.removeObserver(token);
    center.postNotificationName("com.example.changed");
    unsetenv("OVREL_SIM_JOURNAL");

    EXPECT_EQ(seen, 1);
    auto posted = center.posted();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].name, "com.example.changed");
    EXPECT_TRUE(posted[0].deliverImmediately);
    EXPECT_FALSE(posted[0].object);
    EXPECT_FALSE(posted[1].deliverImmediately);
    std::ifstream in(journal);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "distributed com.example.changed\ndistributed com.example.other\ndistributed com.example.changed\n");
    std::filesystem::remove(journal);
}

} // namespace
