/*
 * Exercises spans from their start to their place in a tree. A span enters its trace only through
 * Finish, which stores its state at that moment, and the trees built afterwards are copies that
 * later changes do not reach. The cases therefore mostly finish some spans, build a tree and
 * compare its text or its nodes. Fixed ids, parents and start times make order, loops and depth
 * predictable, while other cases run on a small stack or with many threads at once.
 */
#include "pkg/tracing/trace.h"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/tracing/trace_test_util.h"
#include "pkg/tracing/util.h"

namespace vorn::tracing {
namespace {

// Runs f on a thread with a small stack, where recursion over a deep tree
// would overflow.
void RunOnSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // With 256 KiB, a recursion 100000 levels deep would overflow even at 16 bytes a frame, which is
  // about 1.6 MB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // f travels through the void pointer.
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  // The thread uses f, which lives in this call's frame, so the call must not return before the
  // thread ends.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(TraceTest, ChildTakesTraceAndParentAndItsOwnID) {
  Trace tr;
  // kRootParent has span id 0, so the new span's parent is 0, which marks it as a root.
  auto root = tr.startSpan("root", kRootParent);
  const Time before = Time::Now();
  auto child = root->StartSpan("child");
  const Time after = Time::Now();
  EXPECT_EQ(child->Context().TraceID, 42u);
  EXPECT_NE(child->Context().SpanID, root->Context().SpanID);
  // The root is never finished, so the trace holds the child alone; TreeFrom still finds it,
  // because it looks up the id without going through the parent.
  child->Finish();

  auto node = tr.TreeFrom(child->Context().SpanID);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Raw.Context, child->Context());
  EXPECT_EQ(node->Raw.ParentSpanID, root->Context().SpanID);
  EXPECT_EQ(node->Raw.Name, "child");
  EXPECT_LE(before, node->Raw.Start);
  EXPECT_LE(node->Raw.Start, after);

  // randomID shifts a 64-bit draw right by one, so the top bit is clear and the id also fits a
  // signed 64-bit integer.
  for (int i = 0; i < 64; i++) EXPECT_LT(randomID(), uint64_t{1} << 63);
}

TEST(TraceTest, ExampleTreeText) {
  Trace tr;
  auto root = tr.startSpan("select", kRootParent);
  root->SetLabels({"db", "x"});
  root->SetFields({fields::Int64("n", 3)});
  auto child = root->StartSpan("create_iterator");
  // The labels are given with shard_id first, but the expected text lists them sorted by key.
  child->SetLabels({"shard_id", "1", "measurement", "cpu"});
  child->Finish();
  root->Finish();

  const std::string want =
      ".\n"
      "\u2514\u2500\u2500 select\n"
      "    \u251c\u2500\u2500 labels\n"
      "    \u2502\u00a0\u00a0 \u2514\u2500\u2500 db: x\n"
      "    \u251c\u2500\u2500 n: 3\n"
      "    \u2514\u2500\u2500 create_iterator\n"
      "        \u2514\u2500\u2500 labels\n"
      "            \u251c\u2500\u2500 measurement: cpu\n"
      "            \u2514\u2500\u2500 shard_id: 1\n";
  EXPECT_EQ(String(tr.Tree().get()), want);
  EXPECT_EQ(String(root->Tree().get()), want);
}

TEST(TraceTest, UnfinishedSpanHidesItsDescendants) {
  Trace tr;
  auto root = tr.startSpan("root", kRootParent);
  auto a = root->StartSpan("a");
  // b is stored, but its parent a is not, so the descent from the root has no node to hang it
  // under.
  a->StartSpan("b")->Finish();
  root->StartSpan("c")->Finish();
  root->Finish();

  EXPECT_EQ(a->Tree(), nullptr);
  EXPECT_EQ(String(tr.Tree().get()),
            ".\n"
            "\u2514\u2500\u2500 root\n"
            "    \u2514\u2500\u2500 c\n");
}

TEST(TraceTest, FinishAgainReplacesTheStoredState) {
  Trace tr;
  auto root = tr.startSpan("root", kRootParent);
  root->SetLabels({"a", "1"});
  root->MergeFields({fields::Int64("n", 1)});
  root->Finish();
  // This tree owns copies of the spans, so it must still show the first state after the second
  // Finish below.
  auto first = tr.Tree();

  // The key a is already present and takes the new value, while b is added.
  root->MergeLabels({"b", "3", "a", "2"});
  root->MergeFields({fields::Bool("ok", true), fields::Int64("n", 2)});
  EXPECT_EQ(String(tr.Tree().get()), String(first.get()));  // not yet finished again
  root->Finish();

  EXPECT_EQ(String(first.get()),
            ".\n"
            "\u2514\u2500\u2500 root\n"
            "    \u251c\u2500\u2500 labels\n"
            "    \u2502\u00a0\u00a0 \u2514\u2500\u2500 a: 1\n"
            "    \u2514\u2500\u2500 n: 1\n");
  auto second = tr.Tree();
  EXPECT_EQ(second->Raw.Labels, (labels::Labels{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(String(second.get()),
            ".\n"
            "\u2514\u2500\u2500 root\n"
            "    \u251c\u2500\u2500 labels\n"
            "    \u2502\u00a0\u00a0 \u251c\u2500\u2500 a: 2\n"
            "    \u2502\u00a0\u00a0 \u2514\u2500\u2500 b: 3\n"
            "    \u251c\u2500\u2500 n: 2\n"
            "    \u2514\u2500\u2500 ok: true\n");
}

TEST(TraceTest, SetFieldsKeepsTheListAsGiven) {
  Trace tr;
  auto root = tr.startSpan("root", kRootParent);
  root->SetFields({fields::Int64("z", 1), fields::Int64("a", 2)});
  root->Finish();
  // The tree stays in a variable because got refers into it and would dangle if the tree were a
  // temporary.
  auto tree = tr.Tree();
  const auto& got = tree->Raw.Fields;
  ASSERT_EQ(got.size(), 2u);
  // The fields are not sorted by key: z was given first and stays first.
  EXPECT_EQ(got[0].Key(), "z");
}

TEST(TraceTest, MergeReplacesByID) {
  Trace from, into;
  AddSpan(from, 7, 0, "a");
  AddSpan(into, 7, 0, "b");
  AddSpan(into, 8, 7, "kept");
  into.Merge(from);
  auto node = into.TreeFrom(7);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Raw.Name, "a");
  // Span 8 exists only in into and survives the merge. Parent links are ids, so it now hangs under
  // the span that replaced the old 7.
  ASSERT_EQ(node->Children.size(), 1u);
  EXPECT_EQ(node->Children[0]->Raw.Name, "kept");
  EXPECT_EQ(from.TreeFrom(8), nullptr);
  EXPECT_EQ(from.TreeFrom(7)->Raw.Name, "a");
}

TEST(TraceTest, ChildrenOrderByStartThenName) {
  Trace tr;
  AddSpan(tr, 1, 0, "root");
  const int64_t year9999 = 253402300799;  // 9999-12-31T23:59:59Z
  // c2 is added before c1 with the same start, so only the comparison of names can put c1 first.
  AddSpan(tr, 2, 1, "c2", Time{5, 0});
  AddSpan(tr, 3, 1, "c1", Time{5, 0});
  // The years 1 and 9999 lie further from the epoch than a signed 64-bit count of nanoseconds
  // reaches (about 292 years), so an order by such a count would go wrong here.
  AddSpan(tr, 4, 1, "late", Time{year9999, 999999999});
  AddSpan(tr, 5, 1, "year1", Time{Time::kZeroSec + 1, 0});
  // Nanoseconds count forward from the second, so this is one nanosecond before the epoch.
  AddSpan(tr, 6, 1, "pre-epoch", Time{-1, 999999999});
  AddSpan(tr, 7, 1, "after-c", Time{5, 1});
  // y starts before x, so the start must outrank the name, and this must hold below the first
  // level too.
  AddSpan(tr, 8, 7, "y", Time{3, 0});
  AddSpan(tr, 9, 7, "x", Time{4, 0});

  auto root = tr.Tree();
  ASSERT_NE(root, nullptr);
  std::vector<std::string> names;
  for (const auto& c : root->Children) names.push_back(c->Raw.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"year1", "pre-epoch", "c1", "c2", "after-c", "late"}));
  const TreeNode& after = *root->Children[4];
  ASSERT_EQ(after.Children.size(), 2u);
  EXPECT_EQ(after.Children[0]->Raw.Name, "y");
}

TEST(TraceTest, EmptyTraceHasNoTree) {
  Trace tr;
  EXPECT_EQ(tr.Tree(), nullptr);
  EXPECT_EQ(tr.TreeFrom(1), nullptr);
  EXPECT_EQ(String(nullptr), "");
}

TEST(TraceTest, ParentLoopsAreNotDescended) {
  Trace tr;
  AddSpan(tr, 1, 0, "root");
  AddSpan(tr, 2, 1, "child");
  // This span is its own parent, and 8 and 9 below are parents of each other, so none of the three
  // can be reached from the root.
  AddSpan(tr, 3, 3, "self");
  AddSpan(tr, 8, 9, "p");
  AddSpan(tr, 9, 8, "q");

  EXPECT_EQ(String(tr.Tree().get()),
            ".\n"
            "\u2514\u2500\u2500 root\n"
            "    \u2514\u2500\u2500 child\n");
  // The starting id counts as attached from the outset, so span 3 is not hung under itself.
  EXPECT_EQ(String(tr.TreeFrom(3).get()),
            ".\n"
            "\u2514\u2500\u2500 self\n");
  // From 8 the descent reaches 9, whose child 8 is already attached, and ends there.
  EXPECT_EQ(String(tr.TreeFrom(8).get()),
            ".\n"
            "\u2514\u2500\u2500 p\n"
            "    \u2514\u2500\u2500 q\n");
}

TEST(TraceTest, DeepChainNeedsNoRecursion) {
  // Built, sorted, walked and destroyed on a small stack.
  size_t visited = 0;
  RunOnSmallStack([&] {
    Trace tr;
    const uint64_t n = 100000;
    // Each span has the one before it as parent, and span 1 has parent 0, so the chain has a
    // single root.
    for (uint64_t id = 1; id <= n; id++) AddSpan(tr, id, id - 1, "s");
    struct counter final : Visitor {
      size_t n = 0;
      Visitor* Visit(TreeNode&) override {
        n++;
        return this;
      }
    } count;
    // The trace and the tree both die inside this function, so their destruction runs on the small
    // stack as well.
    auto root = tr.Tree();
    Walk(&count, *root);
    visited = count.n;
  });
  EXPECT_EQ(visited, 100000u);

  // The text of a chain grows with the square of its depth, so it is built
  // for a shorter one.
  std::string text;
  RunOnSmallStack([&] {
    Trace tr;
    // The indents of n chained spans add up to about 2 * n * n bytes: 8 MB for 2000 spans, but 20
    // GB for 100000.
    const uint64_t n = 2000;
    for (uint64_t id = 1; id <= n; id++) AddSpan(tr, id, id - 1, "s" + std::to_string(id));
    text = String(tr.Tree().get());
  });
  // s1 stands at column 0 and each level adds four columns, so s2000 follows 4 * 1999 = 7996
  // blanks. They are plain blanks because no span in the chain has a later sibling.
  const std::string last = std::string(4 * 1999, ' ') + "\u2514\u2500\u2500 s2000\n";
  ASSERT_GT(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(TraceTest, WalkStopsBelowANodeWhenVisitReturnsNull) {
  Trace tr;
  AddSpan(tr, 1, 0, "root");
  AddSpan(tr, 2, 1, "a", Time{1, 0});
  AddSpan(tr, 3, 2, "a1");
  AddSpan(tr, 4, 1, "b", Time{2, 0});
  AddSpan(tr, 5, 4, "b1");
  struct recorder final : Visitor {
    std::vector<std::string> names;
    Visitor* Visit(TreeNode& node) override {
      names.push_back(node.Raw.Name);
      // Null cuts off only what lies below a, so a1 is missing; b is still visited with the
      // visitor that the root's visit returned.
      return node.Raw.Name == "a" ? nullptr : this;
    }
  } rec;
  auto root = tr.Tree();
  Walk(&rec, *root);
  EXPECT_EQ(rec.names, (std::vector<std::string>{"root", "a", "b", "b1"}));
}

TEST(TraceTest, RequestContextCarriesTheSpan) {
  Trace tr;
  auto span = tr.startSpan("root", kRootParent);
  const context::Context bg = context::Context::Background();
  const context::Context ctx = NewContextWithSpan(bg, span);
  EXPECT_EQ(SpanFromContext(ctx), span);
  EXPECT_EQ(SpanFromContext(bg), nullptr);
  // A context derived with an unrelated key still finds the span of the context it came from.
  EXPECT_EQ(SpanFromContext(ctx.WithValue(&kRootParent, nullptr)), span);
}

TEST(TraceTest, ConcurrentSpansWhileTreesAreBuilt) {
  Trace tr;
  auto root = tr.startSpan("root", kRootParent);
  // The root is stored before the reader starts, so a null tree in the loop below is a failure and
  // not a matter of timing.
  root->Finish();
  constexpr int kThreads = 8, kSpans = 50;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto t = tr.Tree();
      if (t == nullptr || t->String().empty()) ADD_FAILURE() << "no tree";
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; w++) {
    // w is captured by value because the loop goes on changing it while the thread runs.
    workers.emplace_back([&, w] {
      auto mine = root->StartSpan("worker");
      mine->SetLabels({"worker", std::to_string(w)});
      for (int i = 0; i < kSpans; i++) {
        auto s = mine->StartSpan("step");
        s->MergeLabels({"i", std::to_string(i)});
        s->MergeFields({fields::Int64("n", i)});
        s->Finish();
        mine->MergeFields({fields::Int64("done", i)});
        // Finishing again on each round replaces the worker's stored state while the reader builds
        // trees from it.
        mine->Finish();
        root->MergeLabels({"last", std::to_string(w)});
      }
    });
  }
  for (auto& t : workers) t.join();
  // The reader is stopped only after the workers have ended, so it builds trees during all of
  // their writes.
  done = true;
  reader.join();

  auto t = tr.Tree();
  ASSERT_EQ(t->Children.size(), size_t{kThreads});
  for (const auto& c : t->Children) {
    EXPECT_EQ(c->Children.size(), size_t{kSpans});
    // The last Finish of each worker came after its last merge, so the stored value is 49.
    EXPECT_EQ(c->Raw.Fields.back().String(), "done: " + std::to_string(kSpans - 1));
  }
}

}  // namespace
}  // namespace vorn::tracing
