// Field, scalar and group operations held against libcrypto's arbitrary-precision integers
// and against the group's known facts.
#include "ed25519_pur/internal.h"
#include "ed25519_pur/scalar.h"

#include "openssl_ed25519.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using namespace ed25519_pur;

struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
    return Bn(BN_new());
}

// Reads the little-endian order in which field elements and scalars are encoded. The null third
// argument makes libcrypto allocate the number, and Bn takes ownership of it.
Bn bn_le(const std::uint8_t* b, int n) {
    return Bn(BN_lebin2bn(b, n, nullptr));
}

Bn bn_of(const Fe& a) {
    Bn acc = bn(), t = bn();
    // Horner's scheme from the top limb down: the value is the sum of v[i] * 2^(51i). Limbs may
    // exceed 51 bits and overlap the next one, so they are added. Nothing is reduced; a top limb
    // of 2^51 over zeros gives 2^255.
    for (int i = 4; i >= 0; --i) {
        BN_lshift(acc.get(), acc.get(), 51);
        BN_set_word(t.get(), a.v[i]);
        BN_add(acc.get(), acc.get(), t.get());
    }
    return acc;
}

// A new fixture is built for each test, so the generator restarts from its seed and a failure
// recurs with the same inputs whichever tests are run.
class Arithmetic : public ::testing::Test {
protected:
    std::mt19937_64 rng{20240601};
    std::unique_ptr<BN_CTX, BnCtxFree> ctx{BN_CTX_new()};
    Bn p = bn_le(constants().P.data(), 32);
    Bn l = bn_le(constants().L.data(), 32);

    // Loose forms up to the bound the operations accept (limbs < 2^52), including the extremes.
    Fe random_fe() {
        Fe a;
        // Shape 1 sets every limb to 2^52 - 1, a value above 2p; shape 2 keeps limbs within 51
        // bits; 0 and 3 use all 52 random bits. A limb is drawn even where shape 1 overwrites it,
        // so each element takes six draws.
        const int shape = static_cast<int>(rng() % 4);
        for (auto& limb : a.v) {
            limb = rng() & ((std::uint64_t{1} << 52) - 1);
            if (shape == 1) limb = (std::uint64_t{1} << 52) - 1;
            if (shape == 2) limb &= FE_MASK51;
        }
        return a;
    }

    Bn mod_p(const Bn& x) {
        Bn r = bn();
        // BN_nnmod returns a result from 0 to p - 1 even for a negative x, which the sub and neg
        // cases can produce.
        BN_nnmod(r.get(), x.get(), p.get(), ctx.get());
        return r;
    }

    // fe_tobytes must be the canonical residue and every limb must keep the bound.
    void expect_same(const Fe& got, const Bn& want, const char* what) {
        for (auto limb : got.v) ASSERT_LT(limb, std::uint64_t{1} << 52) << what;
        const auto bytes = fe_tobytes(got);
        Bn g = bn_le(bytes.data(), 32);
        // Only the expected value is reduced. An encoding of p or more therefore fails, although
        // it is congruent to the right answer.
        EXPECT_EQ(BN_cmp(g.get(), mod_p(want).get()), 0) << what;
    }
};

TEST_F(Arithmetic, FieldOperationsMatchArbitraryPrecision) {
    for (int i = 0; i < 3000; ++i) {
        const Fe a = random_fe(), b = random_fe();
        const Bn x = bn_of(a), y = bn_of(b);
        Bn want = bn();
        BN_mul(want.get(), x.get(), y.get(), ctx.get());
        expect_same(fe_mul(a, b), want, "mul");
        BN_mul(want.get(), x.get(), x.get(), ctx.get());
        expect_same(fe_sq(a), want, "sq");
        BN_add(want.get(), x.get(), y.get());
        expect_same(fe_add(a, b), want, "add");
        BN_sub(want.get(), x.get(), y.get());
        expect_same(fe_sub(a, b), want, "sub");
        BN_sub(want.get(), p.get(), x.get());
        expect_same(fe_neg(a), want, "neg");
        if (i % 30 == 0) {
            // One round in thirty, 100 in all, also checks inversion. By Fermat's little theorem
            // a^(p - 2) is the inverse modulo p, and for a = 0 it is 0, which the boundary test
            // expects of _inv too.
            Bn exp = bn(), two = bn();
            BN_set_word(two.get(), 2);
            BN_sub(exp.get(), p.get(), two.get());
            BN_mod_exp(want.get(), mod_p(x).get(), exp.get(), p.get(), ctx.get());
            expect_same(_inv(a), want, "inv");
        }
    }
}

TEST_F(Arithmetic, CanonicalBytesOfBoundaryValues) {
    // With m = 2^51 - 1, p = 2^255 - 19 has the lowest limb 2^51 - 19 = m - 18 and m in the other
    // four. So m - 13 stands for p + 5 and must encode as 5, while a top limb of m + 1 is worth
    // 2^51 * 2^204 = 2^255 = p + 19, hence 19.
    const std::uint64_t m = FE_MASK51;
    struct Case {
        const char* name;
        Fe value;
        std::uint8_t low_byte;  // the whole residue is below 256 in these cases
    } cases[] = {
        {"p itself", Fe{{m - 18, m, m, m, m}}, 0},
        {"p + 5", Fe{{m - 13, m, m, m, m}}, 5},
        {"2^255 - 1 = p + 18", Fe{{m, m, m, m, m}}, 18},
        {"p - 1 stays", Fe{{m - 19, m, m, m, m}}, 0xff},
        {"2^255 from a carried top limb", Fe{{0, 0, 0, 0, m + 1}}, 19},
    };
    for (const auto& c : cases) {
        const auto b = fe_tobytes(c.value);
        // p - 1 is already reduced and fills all 32 bytes, so it is compared as hex, beginning
        // with ec, one below the ed of p. Its low_byte is not read.
        if (std::string(c.name) == "p - 1 stays") {
            EXPECT_EQ(ed25519_test::to_hex(b),
                      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")
                << c.name;
            continue;
        }
        auto expected = Bytes32{};
        expected[0] = c.low_byte;
        EXPECT_EQ(b, expected) << c.name;
    }
    EXPECT_TRUE(fe_is_zero(Fe{{m - 18, m, m, m, m}}));
    EXPECT_TRUE(fe_is_zero(_inv(fe_zero())));
    EXPECT_TRUE(fe_is_zero(_inv(Fe{{m - 18, m, m, m, m}})));  // p, a loose form of 0
    EXPECT_FALSE(fe_is_odd(Fe{{m - 18, m, m, m, m}}));  // p is odd as an integer, 0 as an element
}

TEST_F(Arithmetic, ScalarReductionMatchesArbitraryPrecision) {
    std::vector<std::array<std::uint8_t, 64>> inputs;
    inputs.push_back({});  // 0
    inputs.push_back([] {
        std::array<std::uint8_t, 64> a;
        a.fill(0xff);
        return a;
    }());  // 2^512 - 1
    {
        std::array<std::uint8_t, 64> a{};  // L and L - 1
        std::copy(constants().L.begin(), constants().L.end(), a.begin());
        inputs.push_back(a);
        // The lowest byte of L is ed, so taking 1 from it needs no borrow. L must reduce to 0 and
        // L - 1 to itself, the two sides of the boundary.
        a[0] -= 1;
        inputs.push_back(a);
    }
    for (int i = 0; i < 2000; ++i) {
        std::array<std::uint8_t, 64> a;
        for (auto& b : a) b = static_cast<std::uint8_t>(rng());
        inputs.push_back(a);
    }
    for (const auto& in : inputs) {
        Bn x = bn_le(in.data(), 64), want = bn();
        BN_nnmod(want.get(), x.get(), l.get(), ctx.get());
        const auto got = scalar_reduce(in);
        Bn g = bn_le(got.data(), 32);
        EXPECT_EQ(BN_cmp(g.get(), want.get()), 0) << ed25519_test::to_hex(in);
    }
}

TEST_F(Arithmetic, ScalarBoundIsL) {
    Bytes32 below = constants().L, at = constants().L, above = constants().L, top{};
    // The lowest byte ed becomes ec or ee with no borrow or carry. The bound is strict: L itself
    // is refused, since it would be a second encoding of 0.
    below[0] -= 1;
    above[0] += 1;
    top.fill(0xff);
    EXPECT_TRUE(scalar_below_l(below.data()));
    EXPECT_FALSE(scalar_below_l(at.data()));
    EXPECT_FALSE(scalar_below_l(above.data()));
    EXPECT_FALSE(scalar_below_l(top.data()));
    EXPECT_TRUE(scalar_below_l(Bytes32{}.data()));
}

TEST(Constants, AreTheCurveValues) {
    const Constants& c = constants();
    EXPECT_EQ(ed25519_test::to_hex(fe_tobytes(c.D)),
              "a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
    EXPECT_TRUE(fe_equal(fe_sq(c.I), fe_neg(fe_one())));
    // BY is 4/5, tested by multiplying so that no inversion takes part.
    EXPECT_TRUE(fe_equal(fe_mul(c.BY, fe_small(5)), fe_small(4)));
    EXPECT_FALSE(fe_is_odd(c.BX));
    EXPECT_EQ(ed25519_test::to_hex(fe_tobytes(c.BX)),
              "1ad5258f602d56c9b2a7259560c72c695cdcd6fd31e2a4c0fe536ecdd3366921");
    // An encoding is y with the parity of x in the top bit. BX is even, so the last byte remains
    // 66.
    EXPECT_EQ(ed25519_test::to_hex(_encode_point(c.B)),
              "5866666666666666666666666666666666666666666666666666666666666666");
    EXPECT_TRUE(_pe_curba(c.B));
    EXPECT_EQ(&constants(), &c);  // computed once
}

TEST(Group, NeutralElementScalarMultAndOrder) {
    const Point& b = constants().B;
    const Point zero = _scalarmult(b, Bytes32{});
    // Exactly (0, 1, 1, 0), not merely an equivalent projective form.
    EXPECT_EQ(fe_tobytes(zero.X), fe_tobytes(fe_zero()));
    EXPECT_EQ(fe_tobytes(zero.Y), fe_tobytes(fe_one()));
    EXPECT_EQ(fe_tobytes(zero.Z), fe_tobytes(fe_one()));
    EXPECT_EQ(fe_tobytes(zero.T), fe_tobytes(fe_zero()));
    EXPECT_EQ(ed25519_test::to_hex(_encode_point(neutral())),
              "0100000000000000000000000000000000000000000000000000000000000000");
    const auto other = _decode_point(
        ed25519_test::from_hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(_encode_point(_scalarmult(*other, Bytes32{})), _encode_point(neutral()));

    Bytes32 one{}, two{}, three{};
    one[0] = 1;
    two[0] = 2;
    three[0] = 3;
    // Encodings are compared because one point has many projective forms, and another route to it
    // can leave other coordinates. Multiplying by L, the order of B, must lead back to the neutral
    // element.
    EXPECT_EQ(_encode_point(_scalarmult(b, one)), _encode_point(b));
    EXPECT_EQ(_encode_point(_scalarmult(b, two)), _encode_point(_edwards_add(b, b)));
    EXPECT_EQ(_encode_point(_scalarmult(b, three)),
              _encode_point(_edwards_add(_edwards_add(b, b), b)));
    EXPECT_TRUE(_pe_curba(_scalarmult(b, three)));
    EXPECT_EQ(_encode_point(_scalarmult(b, constants().L)), _encode_point(neutral()));
    EXPECT_EQ(_encode_point(_edwards_add(b, neutral())), _encode_point(b));
}

// The verifier's doubling and its shared chain against the complete addition and two
// separate products, on the base point, points of small order (whose doublings reach
// the neutral element) and points with Z other than 1.
TEST(Group, DedicatedDoublingAndSharedChainAgreeWithTheAddition) {
    const Point& b = constants().B;
    Bytes32 seven{};
    seven[0] = 7;
    // Index 2 must stay the multiple by seven, which the loop below adds to each decoded point.
    // With two entries for each of the four encodings the list ends at 11 points.
    std::vector<Point> points{b, neutral(), _scalarmult(b, seven)};
    for (const char* hex : {
             "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
             "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
             "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
             "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
         }) {
        const auto decoded = _decode_point(ed25519_test::from_hex(hex));
        ASSERT_TRUE(decoded.has_value()) << hex;
        points.push_back(*decoded);
        points.push_back(_edwards_add(*decoded, points[2]));  // Z other than 1 again
    }

    std::mt19937_64 rng{7};
    Bytes32 zero{}, one{}, l_minus_one = constants().L, all_ones{}, random{};
    one[0] = 1;
    l_minus_one[0] -= 1;
    // This is 2^256 - 1, far above L. Reducing it modulo L could change the product for the points
    // of order 2, 4 and 8, so both sides of the comparison get it unreduced.
    all_ones.fill(0xff);
    for (auto& byte : random) byte = static_cast<std::uint8_t>(rng());
    const Bytes32 scalars[] = {zero, one, l_minus_one, all_ones, random};

    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        const Point doubled = _edwards_double(p);
        EXPECT_TRUE(_pe_curba(doubled)) << i;
        EXPECT_EQ(_encode_point(doubled), _encode_point(_edwards_add(p, p))) << i;
        // The offset of 3 pairs each point with another entry of the list, wrapping at the end: i
        // = 10 takes 13 % 11 = 2. Five by five scalars make 25 combinations for each pair.
        const Point& q = points[(i + 3) % points.size()];
        for (const Bytes32& a : scalars) {
            for (const Bytes32& e : scalars) {
                const Point joint = _double_scalarmult(a, p, e, q);
                EXPECT_EQ(_encode_point(joint),
                          _encode_point(_edwards_add(_scalarmult(p, a), _scalarmult(q, e))))
                    << i << " " << ed25519_test::to_hex(a) << " " << ed25519_test::to_hex(e);
            }
        }
    }
}

TEST(Group, XRecovery) {
    const Constants& c = constants();
    EXPECT_TRUE(fe_equal(_x_recover(c.BY), c.BX));
    EXPECT_TRUE(fe_is_zero(_x_recover(fe_one())));
    // y = 2 has no x: the value returned fails the curve test.
    const Fe y = fe_small(2);
    const Fe x = _x_recover(y);
    // _x_recover returns a value even where no root exists, so its caller has to test the point.
    // The fourth coordinate is x * y because Z is 1.
    EXPECT_FALSE(_pe_curba(Point{x, y, fe_one(), fe_mul(x, y)}));
}

TEST(Sha512, KnownDigests) {
    // An array and not a string literal, whose closing zero byte could be hashed too.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(ed25519_test::to_hex(_sha512(abc)),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    EXPECT_EQ(ed25519_test::to_hex(_sha512({})),
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
              "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

}  // namespace
