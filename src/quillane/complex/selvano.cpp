// quillane.complex.selvano: ForeignKey and PrimaryKey, the links between tables and the clustering
// of a parent table's latent space, and MultiTableSynthesizer, which learns and generates any
// number of linked tables in dependency rounds.
#include <quillane/quillane.hpp>

#include <quillane/related.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace {
// Links tables through clusters of parent rows rather than through raw keys. In learning, each
// parent's latent means are whitened and grouped, and child tables are trained on the cluster
// codes of the parents they point to. In generation those codes are turned back into keys of
// generated parents. PrimaryKey objects carry the state between these steps: cluster() leaves the
// scales, codebook and map, sample_clusters() reads the first two, and learn_catmap() fills catmap
// for the children. Construction, learning and synthesis must therefore run in that order, with
// parents handled before children in both passes.
QN_NAME(k_pk_attr, "_pk")
QN_NAME(k_fk_attr, "_fk")
QN_NAME(k_fks_attr, "_fks")
QN_NAME(k_book_attr, "_book")
QN_NAME(k_codes, "codes")
QN_NAME(k_catmap, "catmap")
QN_NAME(k_whiten_scales, "whiten_scales")
QN_NAME(k_primary_key, "primary_key")
QN_NAME(k_primary_meta, "primary_meta")
QN_NAME(k_foreign_key, "foreign_key")
QN_NAME(k_foreign_keys, "foreign_keys")
QN_NAME(k_foreign_meta, "foreign_meta")
QN_NAME(k_foreign_metas, "foreign_metas")
QN_NAME(k_add_foreign_key, "add_foreign_key")
QN_NAME(k_cluster, "cluster")
QN_NAME(k_learn_catmap, "learn_catmap")
QN_NAME(k_sample_clusters, "sample_clusters")
QN_NAME(k_df_name, "df_name")
QN_NAME(k_df_metas, "df_metas")
QN_NAME(k_dependencies, "dependencies")
QN_NAME(k_synthesizers_attr, "_synthesizers")
QN_NAME(k_order, "order")
QN_NAME(k_rounds, "rounds")
QN_NAME(k_learn, "learn")
QN_NAME(k_df_model, "_df_model")
QN_NAME(k_sample, "sample")
QN_NAME(k_engine, "_engine")
QN_NAME(k_decode, "decode")
QN_NAME(k_df_transformer, "_df_transformer")
QN_NAME(k_shallow_synthesize, "_shallow_synthesize")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_standard_normal, "standard_normal")

using qn::related::Codes;
using qn::related::Floats;

// ------------------------------------------------------------------ PrimaryKey

void cluster(py::handle self, py::handle features, py::handle labels) {
    // The scales found here are stored because learn_catmap and sample_clusters must later move
    // between latent units and the whitened units of the codebook with exactly the same factors.
    Floats x = qn::related::features_2d(features);
    Floats scales = qn::related::whiten_scales(x);
    qn::setattr(self, k_whiten_scales(), scales);
    Floats w = qn::related::whitened(x, scales);
    // On entry, codes is the wanted number of clusters; after the assignment further down it is
    // the number of centres the codebook really has.
    py::object book = qn::related::codebook(w, qn::getattr(self, k_codes()).cast<py::ssize_t>());
    py::object codes = qn::related::nearest_codes(w, book);
    py::dict map = qn::related::key_codes(labels, codes);
    qn::setattr(self, k_book_attr(), book);
    // multi_synthesize demands at least this many parent rows and sample_clusters returns one
    // point per centre, so the count has to follow the codebook. A second call to cluster() starts
    // from this stored number, not from the one given to the constructor.
    qn::setattr(self, k_codes(), py::int_(qn::length(book)));
    // Real key to cluster code; multi_learn uses it to translate the foreign-key columns of child
    // tables in later rounds.
    qn::setattr(self, k_map(), map);
}

// Assigns generated parents to the centres found by cluster() without moving those centres, then
// groups the parents' keys by code. The labels must be the final keys of the rows in features, in
// the same order, since children receive them as they stand here.
void learn_catmap(py::handle self, py::handle features, py::handle labels) {
    // Emptied before anything can fail, so an exception below leaves no keys from an earlier
    // generation for children to pick up.
    qn::setattr(self, k_catmap(), py::dict());
    py::object scales = qn::getattr(self, k_whiten_scales());
    if (scales.is_none()) {
        qn::raise(PyExc_ValueError, "Tried to learn the category map without calling cluster().");
    }
    // The codebook lives in whitened space. Comparing raw features with it would give distances in
    // mixed units and put rows in the wrong clusters.
    Floats w = qn::related::whitened(qn::related::features_2d(features), scales);
    py::object codes = qn::related::nearest_codes(w, qn::getattr(self, k_book_attr()));
    qn::setattr(self, k_catmap(), qn::related::catmap_of(codes, labels));
}

// Half the distance from every centre to its nearest other one (+inf for a lone centre).
std::vector<double> half_nearest(const double *book, py::ssize_t n, py::ssize_t d) {
    // Starting from infinity means a single centre, which never enters the distance code, keeps
    // infinity; sample_clusters tests for that value.
    std::vector<double> half(static_cast<size_t>(n), std::numeric_limits<double>::infinity());
    for (py::ssize_t a = 0; a < n; ++a) {
        for (py::ssize_t b = 0; b < n; ++b) {
            if (a == b) {
                continue;
            }
            // In one dimension, centres at 0, 4 and 10 give halves of 2, 2 and 3. Two identical
            // centres give 0. Each pair is measured twice, so the cost grows with n * n * d.
            double s = 0.0;
            for (py::ssize_t j = 0; j < d; ++j) {
                const double e = book[a * d + j] - book[b * d + j];
                s += e * e;
            }
            half[a] = std::min(half[a], 0.5 * std::sqrt(s));
        }
    }
    return half;
}

// The index of the first row of z (rows x d) whose norm is at most r, or -1.
py::ssize_t first_within(const double *z, py::ssize_t rows, py::ssize_t d, double r) {
    // Comparing squares avoids a square root for each row. The bound is inclusive, so with r = 0 a
    // row of zeros still counts as a hit; a row holding NaN fails the comparison and is passed
    // over.
    const double r2 = r * r;
    for (py::ssize_t i = 0; i < rows; ++i) {
        double s = 0.0;
        for (py::ssize_t j = 0; j < d; ++j) {
            s += z[i * d + j] * z[i * d + j];
        }
        if (s <= r2) {
            return i;
        }
    }
    return -1;
}

// Draws a point around each centre and accepts it only within half the distance to the nearest
// other centre. By the triangle inequality such a point is at least as close to its own centre as
// to another: with centres 4 apart, r is 2, and a point 1.5 away from one is at least 2.5 from the
// other. If no draw qualifies, a step of length r / 2 in a random direction is used instead.
py::object sample_clusters(py::handle self, long long max_tries) {
    Floats book = Floats::ensure(qn::getattr(self, k_book_attr()));
    if (!book || book.ndim() != 2) {
        qn::raise(PyExc_ValueError, "The codebook must be a 2-D array.");
    }
    Floats scales = Floats::ensure(qn::getattr(self, k_whiten_scales()));
    const py::ssize_t n = book.shape(0), d = book.shape(1);
    // The final loop reads one scale for each column of the codebook, so a shorter array would be
    // read past its end.
    if (!scales || scales.ndim() != 1 || scales.shape(0) != d) {
        qn::raise(PyExc_ValueError, "The whitening scales do not match the codebook.");
    }
    const double *centre = book.data();
    std::vector<double> half;
    {
        // half_nearest works on plain doubles and touches no Python object, so other Python
        // threads may run meanwhile; book keeps the buffer behind centre alive.
        py::gil_scoped_release nogil;
        half = half_nearest(centre, n, d);
    }
    // The generator is unseeded, so repeated calls give different points and numpy.random.seed has
    // no effect on them.
    py::object rng = qn::imports().numpy.default_rng()();
    py::object normal = qn::getattr(rng, k_normal());
    py::object standard_normal = qn::getattr(rng, k_standard_normal());
    // The new array starts uninitialised. Each row has to be filled by one of the three branches
    // below: lone centre, accepted draw or fallback step.
    Floats out({n, d});
    double *dst = out.mutable_data();
    for (py::ssize_t k = 0; k < n; ++k) {
        // This is 0 when another centre coincides with this one. Both the draw and the fallback
        // then add nothing, and the point is the centre itself.
        const double r = half[static_cast<size_t>(k)];
        const double *c = centre + k * d;
        double *o = dst + k * d;
        // A lone centre has no neighbour to stay clear of: its point is the centre itself.
        if (!std::isfinite(r)) {
            std::copy(c, c + d, o);
            continue;
        }
        // Stays -1 both when no draw was near enough and when max_tries is zero or negative, so
        // either case reaches the fallback.
        py::ssize_t hit = -1;
        Floats z;
        if (max_tries > 0) {
            // All tries are drawn at once, as offsets from the centre. With a standard deviation
            // of r / 4 the typical length is 0.25 * r * sqrt(d): half of r for d = 4, but r itself
            // for d = 16 and 2 * r for d = 64. In wide latent spaces hits therefore become rare
            // and the fallback does most of the work.
            z = Floats::ensure(normal(0.0, 0.25 * r, py::make_tuple(max_tries, d)));
            if (!z || z.size() != static_cast<py::ssize_t>(max_tries) * d) {
                throw py::error_already_set();
            }
            const double *draws = z.data();
            // Released only until the end of this block, because the code after it calls into
            // Python again. The draws stay alive through z, which is declared outside the block.
            py::gil_scoped_release nogil;
            hit = first_within(draws, static_cast<py::ssize_t>(max_tries), d, r);
        }
        if (hit >= 0) {
            // Row hit starts at element hit * d. Adding it to the centre turns the offset into a
            // point, still in whitened units.
            const double *row = z.data() + hit * d;
            for (py::ssize_t j = 0; j < d; ++j) {
                o[j] = c[j] + row[j];
            }
            continue;
        }
        // A normal vector scaled to a fixed length has a uniformly random direction, so the
        // fallback favours no axis.
        Floats v = Floats::ensure(standard_normal(d));
        if (!v || v.size() != d) {
            throw py::error_already_set();
        }
        const double *dir = v.data();
        double norm = 0.0;
        for (py::ssize_t j = 0; j < d; ++j) {
            norm += dir[j] * dir[j];
        }
        norm = std::sqrt(norm);
        for (py::ssize_t j = 0; j < d; ++j) {
            // With r = 2 and a direction of (3, 4), whose norm is 5, the offset is (0.6, 0.8), of
            // length 1 = r / 2. A zero vector has no direction to scale, so the step goes along
            // the first axis rather than dividing by zero.
            o[j] = c[j] + (norm > 0.0 ? 0.5 * r * dir[j] / norm : (j == 0 ? 0.5 * r : 0.0));
        }
    }
    // Distances and radii above are in whitened units. Only the finished points are scaled back,
    // column by column, so that they can be given to the decoder and stand beside latent means.
    const double *s = scales.data();
    for (py::ssize_t k = 0; k < n; ++k) {
        for (py::ssize_t j = 0; j < d; ++j) {
            dst[k * d + j] *= s[j];
        }
    }
    return out;
}

// Names follow the order in which the links were added, and two child tables that use the same
// column name make it appear twice.
py::list foreign_key_names(py::handle self) {
    py::list names;
    for (py::handle meta : py::iter(qn::getattr(self, k_fks_attr()))) {
        names.append(qn::getattr(meta, k_name()));
    }
    return names;
}

// ------------------------------------------------------------------ MultiTableSynthesizer

// The column metas of `pk` that a table's own foreign keys hold.
std::vector<py::object> own_foreign_metas(py::handle pk, py::handle table) {
    // One table can refer to the same parent through several columns, such as a buyer and a
    // seller, and then each of them is returned. The match relies on the df_name held by each
    // column meta.
    std::vector<py::object> out;
    for (py::handle meta : py::iter(qn::getattr(pk, k_foreign_metas()))) {
        if (qn::compare(qn::getattr(meta, k_df_name()), table, Py_EQ)) {
            out.push_back(py::reinterpret_borrow<py::object>(meta));
        }
    }
    return out;
}

// The list argument is a new reference to the caller's list, not a copy, so the append is visible
// to the caller. Order of first appearance is kept.
void append_once(py::list list, py::handle item) {
    if (!qn::contains(list, item)) {
        list.append(item);
    }
}

// The tables in learning order, grouped in rounds: a table joins the round after the last of
// the tables its foreign keys refer to.
void dependency_rounds(py::handle self, py::dict metas, py::dict dependencies) {
    // If customers refers to shops, and orders refers to both, the rounds are [shops],
    // [customers], [orders]. A table named in dependencies waits; the others form the first round.
    py::list order, rounds;
    py::list unsorted = qn::new_list(metas);
    py::list first, rest;
    for (py::handle t : unsorted) {
        (qn::contains(dependencies, t) ? rest : first).append(t);
    }
    for (py::handle t : first) {
        order.append(t);
    }
    // A copy is needed because order keeps growing below; storing the list itself would make the
    // first round swell to hold all tables.
    rounds.append(qn::new_list(order));
    unsorted = rest;
    // Each pass either moves at least one table out of unsorted or raises, so the loop ends.
    while (!unsorted.empty()) {
        py::list to_move, left;
        for (py::handle t : unsorted) {
            bool ready = true;
            // Readiness is judged against order, which is extended only after the whole pass. A
            // table can therefore not join the same round as its parent, even when the parent was
            // found ready just before it.
            for (py::handle parent : py::iter(qn::get_item(dependencies, t))) {
                if (!qn::contains(order, parent)) {
                    ready = false;
                    break;
                }
            }
            (ready ? to_move : left).append(t);
        }
        // No progress means that the remaining tables wait on each other. A table whose foreign
        // key refers to its own primary key also ends here, since it would have to precede itself.
        if (to_move.empty()) {
            qn::raise(PyExc_ValueError, "Encountered circular dependency in foreign keys.");
        }
        rounds.append(to_move);
        for (py::handle t : to_move) {
            order.append(t);
        }
        unsorted = left;
    }
    qn::setattr(self, k_order(), order);
    qn::setattr(self, k_rounds(), rounds);
}

// Builds the link structure first and the table synthesizers last, because linking changes the
// column metas from which the synthesizers are made.
void multi_init(py::handle self, py::dict df_metas, py::list foreign_keys,
                py::object type_overrides, py::object config) {
    if (config.is_none()) {
        config = qn::imports().kit.PlexarConfig()();
    }
    // None and an empty list are treated alike; both become a new empty list shared by the tables.
    if (!qn::truthy(type_overrides)) {
        type_overrides = py::list();
    }
    py::dict dependencies;
    // The dictionary is stored while still empty and filled in place by the loop over the links,
    // so the attribute and the local name are the same object.
    qn::setattr(self, k_dependencies(), dependencies);
    qn::setattr(self, k_foreign_keys(), foreign_keys);
    py::dict metas;
    // The key attributes and the replaced foreign-key columns below are set on these copies, not
    // on the table metas in the caller's dictionary.
    for (auto item : df_metas) {
        metas[item.first] = qn::getattr(item.second, k_copy())();
    }
    for (auto item : metas) {
        qn::setattr(item.second, k_primary_key(), py::none());
        qn::setattr(item.second, k_foreign_keys(), py::list());
        for (py::handle column : py::iter(qn::getattr(item.second, k_children()))) {
            // The links are resolved by df_name, here and in own_foreign_metas, so it must equal
            // the table's key in df_metas.
            qn::setattr(column, k_df_name(), item.first);
        }
    }
    qn::setattr(self, k_df_metas(), metas);
    py::handle PrimaryKey = py::module_::import("quillane.complex.selvano").attr("PrimaryKey");
    for (py::handle fk : foreign_keys) {
        py::object primary = qn::getattr(fk, k_primary_meta());
        py::object foreign = qn::getattr(fk, k_foreign_meta());
        py::object parent = qn::getattr(primary, k_df_name());
        py::object child = qn::getattr(foreign, k_df_name());
        py::object parent_meta = qn::get_item(metas, parent);
        py::object child_meta = qn::get_item(metas, child);
        py::object pk = qn::getattr(parent_meta, k_primary_key());
        // All links to one parent table share one PrimaryKey, made from the first link that names
        // the table. That way the parent is clustered once and its children use the same codes. No
        // cluster count is passed, so the default of 50 applies, capped by the distinct keys.
        if (pk.is_none()) {
            pk = PrimaryKey(primary, py::list());
            qn::setattr(parent_meta, k_primary_key(), pk);
        }
        qn::getattr(pk, k_add_foreign_key())(foreign);
        // Two columns of a child that refer to the same parent add this object once;
        // own_foreign_metas later finds both columns. A second entry would translate them twice.
        append_once(qn::getattr(child_meta, k_foreign_keys()), pk);
        if (!qn::contains(dependencies, child)) {
            py::list parents;
            parents.append(parent);
            dependencies[child] = parents;
        } else {
            // Here too a parent is listed once, however many columns lead to it.
            append_once(qn::get_item(dependencies, child), parent);
        }
        py::object name = qn::getattr(fk, k_foreign_key());
        // The child's model is to see a cluster code where the real table has a key, so the
        // column's meta is swapped before the synthesizers are built. The original meta stays in
        // the PrimaryKey's list, which is how the column is found again during learning and
        // generation.
        child_meta[name] = qn::related::code_meta(
            name, qn::getattr(pk, k_codes()).cast<py::ssize_t>());
    }
    py::dict synthesizers;
    for (auto item : metas) {
        synthesizers[item.first] =
            qn::related::inner_synthesizer(item.second, type_overrides, config);
    }
    qn::setattr(self, k_synthesizers_attr(), synthesizers);
    // A circular link raises here, so the constructor fails rather than leaving an object without
    // a learning order.
    dependency_rounds(self, metas, dependencies);
}

void multi_learn(py::handle self, py::dict dfs, py::object num_iterations) {
    // A shallow copy: translated frames replace entries in it while the caller's dictionary keeps
    // its own.
    py::dict frames = qn::steal(PyDict_Copy(dfs.ptr()));
    py::object metas = qn::getattr(self, k_df_metas());
    py::object synthesizers = qn::getattr(self, k_synthesizers_attr());
    for (py::handle round : py::iter(qn::getattr(self, k_rounds()))) {
        for (py::handle table : py::iter(round)) {
            py::object meta = qn::get_item(metas, table);
            py::object synthesizer = qn::get_item(synthesizers, table);
            py::object parents = qn::getattr(meta, k_foreign_keys());
            py::object df = qn::get_item(frames, table);
            // Only tables with parents have columns rewritten, so only they need a copy of the
            // frame; the others are learnt from the caller's frame directly.
            if (qn::length(parents) > 0) {
                df = qn::getattr(df, k_copy())();
                for (py::handle pk : py::iter(parents)) {
                    // Set by the parent's cluster() call in an earlier round, which is why the
                    // rounds must be followed.
                    py::object map = qn::getattr(pk, k_map());
                    for (const py::object &fmeta : own_foreign_metas(pk, table)) {
                        py::object column = qn::getattr(fmeta, k_name());
                        // With a map of a to 0 and b to 3, the column a, b, a becomes 0, 3, 0. The
                        // pandas map turns a key that is absent from the dictionary into NaN, so a
                        // child row pointing to no known parent is learnt as missing.
                        qn::set_column(df, column, qn::getattr(qn::get_item(df, column), k_map())(map));
                    }
                }
                frames[table] = df;
            }
            qn::getattr(synthesizer, k_learn())(df, "num_iterations"_a = num_iterations);
            py::object pk = qn::getattr(meta, k_primary_key());
            if (!pk.is_none()) {
                // The encoder must be trained before its latent means can be clustered, and it is
                // given the same frame it learnt from, with codes in place of foreign keys.
                // Clustering has to finish in this round, before the next one asks for the map.
                Floats features = qn::related::latent_means(synthesizer, df);
                qn::getattr(pk, k_cluster())(
                    features, qn::get_item(df, qn::getattr(pk, k_primary_key())));
            }
        }
    }
}

// How a parent table's generated keys are made distinct, so that every child points at one
// parent: kept as generated (a sequence model), an evenly stepped sequence from the key's
// smallest value, new texts in the form of the real text keys, or, for keys of any other
// kind, drawn without replacement among the real keys.
enum class KeySource { Generated = 0, Stepped = 1, Text = 2, Drawn = 3 };

// Going through numpy's dtype makes type names and type objects comparable. Only signed and
// unsigned integers pass; floats and booleans have other kinds.
bool integer_dtype(py::handle meta) {
    py::object dtype = qn::imports().numpy.module().attr("dtype")(qn::getattr(meta, k_dtype()));
    const std::string kind = qn::text(qn::getattr(dtype, k_kind()));
    return kind == "i" || kind == "u";
}

// Checked before anything is generated, so a table that cannot get distinct keys loses nothing.
KeySource key_source(py::handle synthesizer, py::handle pk, py::handle rows, py::handle table) {
    // The tests run from the most specific to the most general: a sequence model, then evenly
    // stepped integers, then text, and finally any other kind. Only the last is limited by the
    // number of real keys.
    py::object key = qn::getattr(pk, k_primary_key());
    py::object model = qn::get_item(qn::getattr(synthesizer, k_df_model()), key);
    if (qn::is_instance(model, qn::imports().kit.Enumeration())) {
        return KeySource::Generated;
    }
    py::object meta = qn::getattr(pk, k_primary_meta());
    if (qn::is_instance(meta, qn::imports().kit.Affine()) && integer_dtype(meta)) {
        py::object unit = qn::getattr(meta, k_unit_meta());
        // Stepping needs a known unit. An integer key without one falls through to the text test
        // and then to drawing from the real keys.
        if (!unit.is_none() && qn::length(qn::getattr(unit, k_categories())) > 0) {
            return KeySource::Stepped;
        }
    }
    py::object categories = qn::getattr(meta, k_categories());
    if (qn::related::text_keys(categories)) {
        return KeySource::Text;
    }
    const py::ssize_t distinct = qn::length(categories);
    // Drawing without replacement cannot give more values than there are. With 100 distinct keys,
    // 100 rows use each key once, while 101 rows raise.
    if (qn::compare(rows, py::int_(distinct), Py_GT)) {
        qn::raise(PyExc_ValueError,
                  "Table " + qn::text(py::repr(table)) + " asks for " + qn::text(rows) +
                      " rows with distinct keys in " + qn::text(py::repr(key)) +
                      ", but the key column holds only " + std::to_string(distinct) +
                      " distinct values; expected at most that many rows, or keys of "
                      "evenly stepped integers or of text.");
    }
    return KeySource::Drawn;
}

// Overwrites the key column of df in place, choosing the method that key_source settled before
// generation began. Foreign-key columns in other tables are untouched, so it must run before
// children take keys from the parent.
void distinct_keys(py::handle pk, py::handle df, KeySource source) {
    if (source == KeySource::Generated) {
        return;
    }
    py::object key = qn::getattr(pk, k_primary_key());
    py::object meta = qn::getattr(pk, k_primary_meta());
    const py::ssize_t n = qn::length(df);
    if (source == KeySource::Text) {
        qn::related::renew_text_keys(df, key, meta);
        return;
    }
    py::object values;
    if (source == KeySource::Stepped) {
        // Taken as a bare array because pandas would match a Series to the new index by label, and
        // labels that differ would give missing keys.
        py::object sample = qn::getattr(qn::imports().kit.Enumeration()(meta), k_sample())(n);
        values = qn::getattr(qn::get_item(sample, key), k_to_numpy())();
    } else {
        py::list real = qn::new_list(qn::getattr(meta, k_categories()));
        // Positions are drawn rather than keys, so the key objects themselves do not pass through
        // a numpy array. Without replacement the n positions differ, and key_source has already
        // ensured that enough exist. This uses numpy's global random state, unlike
        // sample_clusters.
        Codes picks = Codes::ensure(qn::imports().numpy.module().attr("random").attr("choice")(
            static_cast<py::ssize_t>(real.size()), n, "replace"_a = false));
        if (!picks || picks.size() != n) {
            throw py::error_already_set();
        }
        py::list chosen(n);
        const std::int64_t *at = picks.data();
        for (py::ssize_t i = 0; i < n; ++i) {
            chosen[static_cast<size_t>(i)] = real[static_cast<size_t>(at[i])];
        }
        values = chosen;
    }
    // The Series carries the frame's own index because pandas aligns on assignment; a default
    // index would misplace keys or leave gaps in a frame indexed otherwise.
    qn::set_column(df, key,
                   qn::imports().pandas.Series()(values, "index"_a = qn::getattr(df, k_index())));
}

// One generated row per cluster, from the parent's sampled latent points.
std::pair<Floats, py::object> cluster_rows(py::handle synthesizer, py::handle pk,
                                           py::handle produce_nans) {
    // Row i of both results belongs to cluster i. The points are returned with the decoded rows
    // because multi_synthesize later uses them as those rows' latent positions.
    Floats points = Floats::ensure(qn::getattr(pk, k_sample_clusters())());
    if (!points || points.ndim() != 2) {
        qn::raise(PyExc_ValueError, "The sampled cluster points must be a 2-D array.");
    }
    // The decoder gets an extra axis of length 1 in the middle: 20 points of 64 values go from
    // (20, 64) to (20, 1, 64).
    py::object z = qn::getattr(points, k_reshape())(points.shape(0), 1, points.shape(1));
    // The engine draws the categories, the missing one among them unless it is told not to:
    // the inverse transform cannot take a drawn missing category back.
    py::object decode = qn::getattr(qn::getattr(synthesizer, k_engine()), k_decode());
    py::object decoded =
        qn::truthy(produce_nans) ? decode(z) : decode(z, "produce_nans"_a = false);
    py::object df = qn::getattr(qn::imports().pandas.DataFrame(), k_from_dict())(decoded);
    df = qn::getattr(qn::getattr(synthesizer, k_df_transformer()), k_inverse_transform())(
        df, "produce_nans"_a = produce_nans, "inplace"_a = true);
    df = qn::getattr(synthesizer, k_shallow_synthesize())(df, "produce_nans"_a = produce_nans);
    return {points, df};
}

py::dict multi_synthesize(py::handle self, py::dict num_rows, py::handle produce_nans) {
    // Generates parents before children. Each parent table is given at least one row made from
    // each cluster's sampled point, so that a child's code has a matching parent to refer to.
    py::object metas = qn::getattr(self, k_df_metas());
    py::object synthesizers = qn::getattr(self, k_synthesizers_attr());
    py::dict key_sources;
    // This pass only reads and checks, so an unlearnt parent or an impossible number of distinct
    // keys is reported before the first table is generated. Tables that nothing refers to are
    // skipped.
    for (auto item : py::reinterpret_borrow<py::dict>(metas)) {
        py::object pk = qn::getattr(item.second, k_primary_key());
        if (pk.is_none()) {
            continue;
        }
        // The constructor sets the scales to None and cluster() replaces them, so None marks a
        // parent that has not been clustered.
        if (qn::getattr(pk, k_whiten_scales()).is_none()) {
            qn::raise(PyExc_ValueError,
                      "The synthesizer has not learnt yet: learn() must run before synthesize().");
        }
        KeySource source = key_source(qn::get_item(synthesizers, item.first), pk,
                                      qn::get_item(num_rows, item.first), item.first);
        key_sources[item.first] = py::int_(static_cast<int>(source));
    }
    py::dict synths;
    for (py::handle round : py::iter(qn::getattr(self, k_rounds()))) {
        for (py::handle table : py::iter(round)) {
            py::object meta = qn::get_item(metas, table);
            py::object synthesizer = qn::get_item(synthesizers, table);
            py::object pk = qn::getattr(meta, k_primary_key());
            py::object rows = qn::get_item(num_rows, table);
            Floats points;
            py::object df_cluster;
            if (!pk.is_none()) {
                py::object codes = qn::getattr(pk, k_codes());
                // The head of the table is about to be replaced by one row per cluster. With 50
                // clusters, 49 rows could not hold them.
                if (qn::compare(rows, codes, Py_LT)) {
                    qn::raise(PyExc_ValueError, "Number of rows to synthesize for table " +
                                                    qn::text(table) + " must be at least (" +
                                                    qn::text(codes) + ").");
                }
                std::tie(points, df_cluster) = cluster_rows(synthesizer, pk, produce_nans);
            }
            // All requested rows are generated in the ordinary way first; the cluster rows then
            // overwrite the head, so the total stays at rows instead of growing by the number of
            // clusters.
            py::object df = qn::related::synthesize_inner(synthesizer, rows, produce_nans);
            if (!pk.is_none()) {
                // The first K rows become the cluster rows, keeping their own generated keys.
                const py::ssize_t k = points.shape(0);
                py::object key = qn::getattr(pk, k_primary_key());
                py::object head = py::reinterpret_steal<py::object>(
                    PySlice_New(nullptr, py::int_(k).ptr(), nullptr));
                py::object iloc = qn::getattr(df, k_iloc());
                py::list columns = qn::new_list(qn::getattr(df, k_columns()));
                // Values are fetched from df_cluster by name but written by position, because iloc
                // takes positions. The two frames may thus order their columns differently.
                for (size_t j = 0; j < columns.size(); ++j) {
                    if (qn::compare(columns[j], key, Py_EQ)) {
                        continue;
                    }
                    py::object values =
                        qn::getattr(qn::get_item(df_cluster, columns[j]), k_to_numpy())();
                    iloc[py::make_tuple(head, py::int_(j))] = values;
                }
                // Encoded while foreign-key columns still hold codes, the form the synthesizer was
                // trained on. Replacing them with parent keys earlier would feed the encoder
                // values it did not learn.
                Floats features = qn::related::latent_means(synthesizer, df);
                // The copy below writes points.size() values from the start of features, so there
                // must be enough rows and the widths must match; otherwise it would overrun or
                // shift values across rows.
                if (features.shape(0) < k || features.shape(1) != points.shape(1)) {
                    qn::raise(PyExc_ValueError, "The generated parent rows do not cover one "
                                                "row per cluster.");
                }
                // Encoding a decoded row need not lead back to the cluster it came from. Using the
                // sampled points for the first K rows lets learn_catmap assign them by their
                // intended positions, so clusters with distinct centres each get a parent key.
                // With 20 clusters and 64 dimensions, this replaces the first 1280 values.
                std::copy(points.data(), points.data() + points.size(), features.mutable_data());
                // Keys are made distinct after the encoding, which sees the rows as generated:
                // a new key would be a value the key column's transformer never saw.
                distinct_keys(pk, df,
                              static_cast<KeySource>(qn::get_item(key_sources, table).cast<int>()));
                // The keys are read after distinct_keys has replaced them, so children receive
                // values that really occur in the finished parent. The catmap lives on the
                // PrimaryKey and is overwritten by each synthesis.
                qn::getattr(pk, k_learn_catmap())(features, qn::get_item(df, key));
            }
            synths[table] = df;
            // Parents were generated in an earlier round, so their catmaps are filled by now. This
            // comes last for a table that is itself a parent, since its own encoding above needs
            // the codes.
            for (py::handle parent : py::iter(qn::getattr(meta, k_foreign_keys()))) {
                py::object catmap = qn::getattr(parent, k_catmap());
                for (const py::object &fmeta : own_foreign_metas(parent, table)) {
                    py::object column = qn::getattr(fmeta, k_name());
                    py::object values = qn::get_item(df, column);
                    // If code 0 holds the keys a and c and code 1 holds b, the generated codes 1,
                    // 0 become b followed by a or c. The result has one entry per row of the
                    // child.
                    py::list keys = qn::related::pick_keys(
                        qn::getattr(values, k_tolist())(), catmap, true);
                    qn::set_column(df, column,
                                   qn::imports().pandas.Series()(
                                       keys, "index"_a = qn::getattr(df, k_index())));
                }
            }
        }
    }
    // synths was filled in dependency order, which can differ from the order in which the tables
    // were given, so the result is assembled again by walking the metas.
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(metas)) {
        out[item.first] = qn::get_item(synths, item.first);
    }
    return out;
}
} // namespace

PYBIND11_MODULE(selvano, m) {
    m.doc() = "Keys between tables and the multi-table synthesizer.";
    // Fetched while the module loads because MultiTableSynthesizer needs it below as its base
    // class.
    py::handle Synthesizer = qn::imports().kit.Synthesizer();
    m.attr("Synthesizer") = Synthesizer;
    m.attr("PlexarSynthesizer") = qn::imports().kit.PlexarSynthesizer();

    qn::ClassBuilder(m, "ForeignKey")
        .doc("A link from a child table's column (the foreign key) to a parent table's key "
             "column.\n\n"
             "Parameters\n----------\n"
             "pk : ValueMeta\n    The parent table's primary-key column.\n"
             "fk : ValueMeta\n    The child table's foreign-key column.\n"
             "codes : int, default 50\n    Accepted for symmetry with PrimaryKey; not kept.\n")
        .def("__init__", {"self", "pk: ValueMeta", "fk: ValueMeta", "codes: int"_p = 50},
             [](py::handle self, py::object pk, py::object fk, qn::Exact<py::int_>) {
                 // The metas are kept by reference. multi_init reads df_name from them to find the
                 // two tables, so each must carry its table's name by then.
                 qn::setattr(self, k_pk_attr(), pk);
                 qn::setattr(self, k_fk_attr(), fk);
             })
        .def_property(
            "primary_key",
            [](py::handle self) { return qn::getattr(qn::getattr(self, k_pk_attr()), k_name()); },
            nullptr, "The name of the parent's key column.")
        .def_property(
            "primary_meta", [](py::handle self) { return qn::getattr(self, k_pk_attr()); },
            nullptr, "The parent's key column meta.")
        .def_property(
            "foreign_key",
            [](py::handle self) { return qn::getattr(qn::getattr(self, k_fk_attr()), k_name()); },
            nullptr, "The name of the child's foreign-key column.")
        .def_property(
            "foreign_meta", [](py::handle self) { return qn::getattr(self, k_fk_attr()); },
            nullptr, "The child's foreign-key column meta.")
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 // A link from customer_id to id reads ForeignKey(id<->customer_id), parent first.
                 return py::str("ForeignKey(") +
                        py::str(qn::getattr(qn::getattr(self, k_pk_attr()), k_name())) +
                        py::str("<->") +
                        py::str(qn::getattr(qn::getattr(self, k_fk_attr()), k_name())) +
                        py::str(")");
             })
        .finish();

    qn::ClassBuilder(m, "PrimaryKey")
        .doc("The parent side of every link to one key column, with the clustering of the "
             "parent table.\n\n"
             "`cluster` whitens the parents' latent means and groups them by k-means; every real "
             "key gets\nthe code of its cluster (`map`). `sample_clusters` gives one latent "
             "point per cluster and\n`learn_catmap` sorts generated parents into the clusters "
             "(`catmap`).\n\n"
             "Parameters\n----------\n"
             "pk : ValueMeta\n    The parent's key column, extracted.\n"
             "fks : list of ValueMeta\n    The foreign-key columns that refer to it; the list is "
             "kept, not copied.\n"
             "codes : int, default 50\n    The wanted number of clusters, capped by the number of "
             "distinct keys.\n")
        .def("__init__", {"self", "pk: ValueMeta", "fks: List[ValueMeta]", "codes: int"_p = 50},
             [](py::handle self, py::object pk, qn::Exact<py::list> fks,
                qn::Exact<py::int_> codes) {
                 // The distinct keys bound the number of clusters: a parent with 12 keys gets 12
                 // codes instead of the default 50, and one with 400 keeps 50.
                 py::int_ n(qn::length(qn::getattr(pk, k_categories())));
                 qn::setattr(self, k_pk_attr(), pk);
                 qn::setattr(self, k_fks_attr(), fks);
                 qn::setattr(self, k_codes(),
                             qn::compare(n, codes, Py_LT) ? py::object(n) : py::object(codes));
                 qn::setattr(self, k_catmap(), py::dict());
                 // None is the sign that cluster() has not run; learn_catmap and multi_synthesize
                 // both test for it. The codebook and map are not set here at all, and first
                 // appear with cluster().
                 qn::setattr(self, k_whiten_scales(), py::none());
             })
        .def("add_foreign_key", {"self", "fk: ValueMeta", "-> None"},
             [](py::handle self, py::handle fk) {
                 // Appends to the very list passed to the constructor, without looking for
                 // duplicates, so a column added twice is listed twice.
                 if (PyList_Append(qn::getattr(self, k_fks_attr()).ptr(), fk.ptr()) < 0) {
                     throw py::error_already_set();
                 }
             },
             qn::doc("Add a foreign-key column that refers to this key."))
        .def_property(
            "primary_key",
            [](py::handle self) { return qn::getattr(qn::getattr(self, k_pk_attr()), k_name()); },
            nullptr, "The name of the key column.")
        .def_property(
            "primary_meta", [](py::handle self) { return qn::getattr(self, k_pk_attr()); },
            nullptr, "The key column meta.")
        .def_property(
            "foreign_keys", [](py::handle self) { return foreign_key_names(self); }, nullptr,
            "A new list of the names of the foreign-key columns.")
        .def_property(
            "foreign_metas", [](py::handle self) { return qn::getattr(self, k_fks_attr()); },
            nullptr, "The stored list of foreign-key column metas.")
        .def("cluster", {"self", "features: np.ndarray", "labels", "-> None"},
             [](py::handle self, py::handle features, py::handle labels) {
                 cluster(self, features, labels);
             },
             qn::doc("Cluster the parents' latent means (one row per parent, labels their "
                     "keys); set\nwhiten_scales, the codebook, codes and map."))
        .def("learn_catmap", {"self", "features: np.ndarray", "labels", "-> None"},
             [](py::handle self, py::handle features, py::handle labels) {
                 learn_catmap(self, features, labels);
             },
             qn::doc("Sort generated parents into the learnt clusters: catmap maps each code "
                     "to their keys."))
        .def("sample_clusters", {"self", "max_tries: int"_p = 10000, "-> np.ndarray"},
             [](py::handle self, py::handle max_tries) {
                 // PyNumber_Index accepts integers and integer-like objects such as numpy
                 // integers, but raises TypeError for a float instead of truncating it. Zero or
                 // less is allowed and goes straight to the fixed-length step.
                 const long long tries =
                     qn::steal(PyNumber_Index(max_tries.ptr())).cast<long long>();
                 return sample_clusters(self, tries);
             },
             qn::doc("One latent point per cluster, near its centre and nearer to it than to "
                     "any other,\nin the units of the clustered features."))
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 // The names are printed as a list inside the brackets, so two links give
                 // PrimaryKey(id<->[['buyer', 'seller']]).
                 return py::str("PrimaryKey(") +
                        py::str(qn::getattr(qn::getattr(self, k_pk_attr()), k_name())) +
                        py::str("<->[") + py::repr(foreign_key_names(self)) + py::str("])");
             })
        .finish();

    qn::ClassBuilder multi(m, "MultiTableSynthesizer", py::make_tuple(Synthesizer));
    multi.doc("Synthesizer of several tables linked by foreign keys.\n\n"
             "Every table has its own PlexarSynthesizer. A child's foreign-key columns are "
             "learnt as the\ncluster codes of the parent rows they point to; generation "
             "replaces every generated code\nby the key of a generated parent of that "
             "cluster. Tables are learnt and generated in\ndependency rounds, parents "
             "first.\n\n"
             "Parameters\n----------\n"
             "df_metas : dict\n    Table name to the table's extracted DataFrameMeta.\n"
             "foreign_keys : list of ForeignKey\n    The links between the tables' "
             "columns.\n"
             "type_overrides : list of Model, optional\n    Column models, each given to "
             "every table that has its column.\n"
             "config : PlexarConfig, optional\n    The settings shared by all tables.\n")
        .def("__init__",
             {"self", "df_metas: Dict[str, DataFrameMeta]", "foreign_keys: List[ForeignKey]",
              "type_overrides: Optional[List[Model]]"_p = py::none(),
              "config: Optional[PlexarConfig]"_p = py::none()},
             [](py::handle self, qn::Exact<py::dict> df_metas,
                qn::Exact<py::list> foreign_keys,
                std::optional<qn::Exact<py::list>> type_overrides, py::object config) {
                 // An omitted list is passed on as None, which multi_init turns into an empty
                 // list, just as it replaces a missing config with a default one.
                 multi_init(self, df_metas, foreign_keys,
                            type_overrides ? py::object(*type_overrides) : py::none(),
                            config);
             })
        .def("learn", {"self", "dfs: Dict[str, pd.DataFrame]",
                       "num_iterations: Optional[int]"_p = py::none(), "-> None"},
             [](py::handle self, qn::Exact<py::dict> dfs,
                std::optional<qn::Exact<py::int_>> num_iterations) {
                 // The same value, None included, goes to the learn() of each table's synthesizer;
                 // there is no setting per table.
                 multi_learn(self, dfs, num_iterations ? py::object(*num_iterations)
                                                       : py::object(py::none()));
             },
             qn::doc("Learn every table, parents before children.\n\n"
                     "Parameters\n----------\n"
                     "dfs : dict\n    Table name to the table's frame.\n"
                     "num_iterations : int, optional\n    Training steps of every table.\n"))
        .def("synthesize", {"self", "num_rows: Dict[str, int]", "produce_nans: bool"_p = true,
                            "-> Dict[str, pd.DataFrame]"},
             [](py::handle self, qn::Exact<py::dict> num_rows, py::object produce_nans) {
                 return multi_synthesize(self, num_rows, produce_nans);
             },
             qn::doc("Generate every table; table name to its frame, in the order of "
                     "df_metas.\n\n"
                     "Text parent keys are new distinct values in the real keys' form (length, "
                     "character\nclasses, common prefix), never a real key; a form "
                     "too small for the rows\ngrows by characters until it holds "
                     "them.\n\n"
                     "Parameters\n----------\n"
                     "num_rows : dict\n    Table name to its number of rows; a parent "
                     "needs at least its number\n    of clusters.\n"
                     "produce_nans : bool, default True\n"));
    // The builder is kept in a variable so that this helper can add to the class before finish()
    // completes it.
    qn::related::def_no_export(multi).finish();
}
